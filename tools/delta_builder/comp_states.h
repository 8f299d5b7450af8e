// The decompressor states (PendingState) the image core records at the
// start of old flash sectors that begin inside a deflated block, computed
// with the firmware's codecs as the core's sector decoder does: each block
// decoded from its start one flash sector of input at a time, with an
// InflateCheckpoint where a sector's input ends, the last (output AND 3)
// bytes carried, and the window bytes the next sector's references fetch.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/delta_builder/comp_image.h"

// states receives, per sector 0 .. count - 1, the PendingState as a backup
// buffer or the initial-state list carries it (u16 L, L bytes, u16 W, W
// bytes), empty for a sector that needs none. flavour: the stream flavour
// the image is read with (0xFF: each chunk's own). "" or why.
std::string comp_pending_states(const CompImage& img, const std::vector<uint8_t>& image, uint32_t sector_size,
                                uint32_t count, uint8_t flavour, std::vector<std::vector<uint8_t>>* states);
