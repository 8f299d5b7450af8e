// Where an image holds code and data for the fix-ups (host only): from its ELF
// file (section flags and the mapping symbols $a, $t, $d) or from a scan of
// the bytes when there is none.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/delta_builder/fixup_codec.h"
#include "tools/delta_builder/fixup_scan.h"

namespace delta_builder {

struct ImageLayout {
  std::vector<FixupEntry> kinds;       // image offsets, ascending, the first at 0
  std::vector<CodeRegion> by_address;  // {address, end, offset - address}, ascending, disjoint
  std::vector<CodeRegion> by_offset;   // the same ranges in image offsets
};

// Layout of `image` from the ELF file `elf`. When the image is the ELF file
// itself the section file offsets are its offsets; otherwise the image is
// taken as the loadable sections laid out from the lowest address. Returns ""
// or what is wrong with the file.
std::string elf_layout(const std::vector<uint8_t>& elf, const std::vector<uint8_t>& image, ImageLayout& out);

// Layout guessed from the bytes: 256-byte blocks that read as ARM code, as
// Thumb code, or else as data; one address region at the 1 MB-aligned base
// that most aligned words point into (none when too few do).
ImageLayout scan_layout(const std::vector<uint8_t>& image);

}  // namespace delta_builder
