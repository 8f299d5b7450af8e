// The demo's check of an updated cramfs partition: the file system behind
// the image's ELF head, as the partition holds it, run through fsck.cramfs.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// Where the cramfs image of an ELF-wrapped image starts: the first program
// header's p_offset (0 for an image without the ELF magic). False when the
// head is cut short or points outside the image.
bool fotasim_cramfs_base(const std::vector<uint8_t>& image, size_t* base);

// Runs fsck.cramfs over `length` bytes of `partition` from the ELF head's
// base, written to `scratch`. "" when fsck.cramfs accepts them; else its
// first line of complaint or what kept it from running.
std::string fotasim_fsck_cramfs(const std::vector<uint8_t>& partition, size_t length, const std::string& scratch);
