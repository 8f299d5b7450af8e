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
  // Symbol tables in the image {offset, end}: 16-byte entries whose first two
  // words (name offset, value) are the ones that move.
  std::vector<std::pair<uint32_t, uint32_t>> symbol_tables;
};

// Layout of `image` from the ELF file `elf`. When the image is the ELF file
// itself the section file offsets are its offsets (and its symbol table is
// pointers, its string table a region of name offsets); otherwise the image
// is taken as the loadable sections laid out from the lowest address.
// Zero-filled sections become regions at offsets from `beyond` on (none when
// 0), which must lie beyond both images. Returns "" or what is wrong with the
// file.
std::string elf_layout(const std::vector<uint8_t>& elf, const std::vector<uint8_t>& image, uint32_t beyond,
                       ImageLayout& out);

// Layout guessed from the bytes: 256-byte blocks that read as ARM code, as
// Thumb code, or else as data; one address region at the 1 MB-aligned base
// that most aligned words point into (none when too few do).
ImageLayout scan_layout(const std::vector<uint8_t>& image);

}  // namespace delta_builder
