// Code and data layout of an image for the fix-ups.
#include "tools/delta_builder/fixup_layout.h"

#include <algorithm>
#include <map>

namespace delta_builder {

namespace {

// Finds which stretches of an image are ARM code, Thumb code or pointer data, and how its
// addresses map to image offsets. With an ELF file the sections give a first answer and the
// mapping symbols then refine it; without one, instruction patterns are counted per block and
// aligned words vote for a base address. Both ways collect kind changes in a map ordered by
// offset, which to_entries turns into a merged run list. The byte readers check no bounds, so
// their callers test sizes first.
uint32_t rd32(const std::vector<uint8_t>& b, uint64_t at) {
  // The top byte is made unsigned before the shift, since as a promoted int it could be shifted
  // into the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t rd16(const std::vector<uint8_t>& b, uint64_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_NOBITS = 8;
constexpr uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;

struct Section {
  uint32_t type, flags, addr, offset, size, link;
};

// Kind changes at image offsets; later entries at one offset win.
std::vector<FixupEntry> to_entries(std::map<uint32_t, uint8_t>& marks, uint32_t len) {
  std::vector<FixupEntry> out;
  // run_fixup_scan rejects a list that does not begin at 0, so a gap before the first mark gets
  // its own KIND_NONE entry.
  if (marks.empty() || marks.begin()->first != 0) out.push_back({0, KIND_NONE});
  for (const auto& [at, kind] : marks) {
    // This drops closing marks that fall on the end of the image, such as that of a last section
    // filling it.
    if (at >= len) break;
    if (!out.empty() && out.back().kind == kind) continue;
    if (!out.empty() && out.back().start == at)
      out.back().kind = kind;
    else
      out.push_back({at, kind});
  }
  if (out.empty()) out.push_back({0, KIND_NONE});
  return out;
}

}  // namespace

std::string elf_layout(const std::vector<uint8_t>& elf, const std::vector<uint8_t>& image, uint32_t beyond,
                       ImageLayout& out) {
  out = {};
  // 52 bytes is the full ELF32 header, which covers the fixed-offset reads below.
  if (elf.size() < 52 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F')
    return "not an ELF file";
  if (elf[4] != 1 || elf[5] != 1) return "not a 32-bit little-endian ELF file";
  const uint32_t shoff = rd32(elf, 0x20);
  const uint16_t shentsize = rd16(elf, 0x2E), shnum = rd16(elf, 0x30);
  // Each entry must hold the 40 bytes of an ELF32 section header. The sum is taken in 64 bits so
  // that a huge offset cannot wrap past the size test.
  if (shentsize < 40 || uint64_t{shoff} + uint64_t{shnum} * shentsize > elf.size()) return "bad section table";
  std::vector<Section> sec(shnum);
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t at = shoff + uint64_t{i} * shentsize;
    sec[i] = {rd32(elf, at + 4), rd32(elf, at + 8), rd32(elf, at + 12), rd32(elf, at + 16), rd32(elf, at + 20),
              rd32(elf, at + 24)};
  }
  // Full equality of the bytes selects the mode: file offsets when the image is the ELF file,
  // addresses relative to `low` when it is not.
  const bool same_file = elf == image;
  uint32_t low = 0xFFFFFFFFu;
  for (const Section& s : sec)
    if (s.type == SHT_PROGBITS && (s.flags & SHF_ALLOC) && s.size) low = std::min(low, s.addr);
  // Image offset of each loadable section, or none when it lies outside the image.
  auto image_offset = [&](const Section& s, uint32_t& off) {
    if (s.type != SHT_PROGBITS || !(s.flags & SHF_ALLOC) || s.size == 0) return false;
    if (same_file && uint64_t{s.offset} + s.size > elf.size()) return false;
    // The subtraction cannot go below zero, because `low` is the minimum over sections that pass
    // the same type, flag and size test.
    off = same_file ? s.offset : s.addr - low;
    return uint64_t{off} + s.size <= image.size();
  };
  std::map<uint32_t, uint8_t> marks;
  std::vector<CodeRegion> regions;
  for (const Section& s : sec) {
    uint32_t off = 0;
    if (!image_offset(s, off)) continue;
    // Executable sections count as ARM until a mapping symbol says otherwise.
    marks[off] = (s.flags & SHF_EXECINSTR) ? KIND_ARM : KIND_POINTERS;
    // The end is marked only when nothing starts there yet. For sections at 0x0-0x100 and
    // 0x100-0x180 the mark at 0x100 must stay the second one's kind, whichever is visited first.
    if (!marks.count(off + s.size)) marks[off + s.size] = KIND_NONE;
    // The value is a wrapped difference: address 0x8000 at offset 0x34 gives 0xFFFF8034, and
    // 0x8010 plus that is 0x44.
    regions.push_back({s.addr, s.addr + s.size, off - s.addr, 0});
  }
  // Zero-filled sections: their addresses map to offsets from `beyond` on,
  // which translate unchanged, so a reference into them follows the move of
  // the whole block.
  uint32_t nobits_low = 0xFFFFFFFFu;
  for (const Section& s : sec)
    if (s.type == SHT_NOBITS && (s.flags & SHF_ALLOC) && s.size) nobits_low = std::min(nobits_low, s.addr);
  for (const Section& s : sec) {
    if (s.type != SHT_NOBITS || !(s.flags & SHF_ALLOC) || s.size == 0 || beyond == 0) continue;
    // Spacing between zero-filled sections is kept: with beyond 0x10000 and the lowest at
    // 0x20000000, a section at 0x20000400 gets offset 0x10400.
    const uint64_t off = uint64_t{beyond} + (s.addr - nobits_low);
    if (off + s.size > 0xFFFFFFFFu) continue;
    regions.push_back({s.addr, s.addr + s.size, static_cast<uint32_t>(off) - s.addr, 0});
  }
  // Mapping symbols inside executable sections.
  for (const Section& st : sec) {
    if (st.type != SHT_SYMTAB) continue;
    if (st.link >= shnum || uint64_t{st.offset} + st.size > elf.size()) return "bad symbol table";
    const Section& strs = sec[st.link];
    if (uint64_t{strs.offset} + strs.size > elf.size()) return "bad string table";
    if (same_file && st.size && strs.size > 1) {
      // In the file itself: symbol values are addresses, and name offsets
      // are addresses of a region [1, size) over the string table.
      marks[st.offset] = KIND_POINTERS;
      if (!marks.count(st.offset + st.size)) marks[st.offset + st.size] = KIND_NONE;
      // Starting at 1 leaves name offset 0, the empty name, outside the region.
      regions.push_back({1, strs.size, strs.offset, 0});
      out.symbol_tables.push_back({st.offset, st.offset + st.size});
    }
    for (uint64_t at = st.offset; at + 16 <= uint64_t{st.offset} + st.size; at += 16) {
      const uint32_t name = rd32(elf, at), value = rd32(elf, at + 4);
      const uint16_t shndx = rd16(elf, at + 14);
      // Three name bytes are read below, so name + 2 must lie inside the string table. Index 0
      // means an undefined symbol, and indices past the table have no section to look up.
      if (name + 2ull >= strs.size || shndx == 0 || shndx >= shnum) continue;
      const uint8_t* nm = elf.data() + strs.offset + name;
      // Accepts names such as $t and $t.5, but not $tx.
      if (nm[0] != '$' || (nm[2] != 0 && nm[2] != '.')) continue;
      const uint8_t kind = nm[1] == 'a' ? KIND_ARM : nm[1] == 't' ? KIND_THUMB : nm[1] == 'd' ? KIND_POINTERS : 0xFF;
      const Section& s = sec[shndx];
      uint32_t off = 0;
      if (kind == 0xFF || !(s.flags & SHF_EXECINSTR) || !image_offset(s, off)) continue;
      // Bit 0 can flag Thumb state in a symbol value and is not part of the address.
      const uint32_t addr = value & ~1u;
      if (addr < s.addr || addr - s.addr >= s.size) continue;
      // This replaces a section's own mark at the same offset. The kind holds until the next mark,
      // and since the map sorts by offset, the symbols may come in any order.
      marks[off + (addr - s.addr)] = kind;
    }
  }
  out.kinds = to_entries(marks, static_cast<uint32_t>(image.size()));
  std::sort(regions.begin(), regions.end(), [](const CodeRegion& a, const CodeRegion& b) { return a.start < b.start; });
  // region_floor looks at one record only, so the list must be disjoint. A region that starts
  // inside the last one kept is dropped whole: after [0x100, 0x200), [0x180, 0x300) goes.
  for (const CodeRegion& r : regions)
    if (out.by_address.empty() || r.start >= out.by_address.back().end) out.by_address.push_back(r);
  for (const CodeRegion& r : out.by_address) out.by_offset.push_back({r.start + r.value, r.end + r.value, r.value, 0});
  // Offsets need not follow address order, so this list is sorted again by its own starts.
  std::sort(out.by_offset.begin(), out.by_offset.end(),
            [](const CodeRegion& a, const CodeRegion& b) { return a.start < b.start; });
  return "";
}

ImageLayout scan_layout(const std::vector<uint8_t>& image) {
  ImageLayout out;
  const uint32_t len = static_cast<uint32_t>(image.size());
  std::map<uint32_t, uint8_t> marks;
  constexpr uint32_t BLOCK = 256;
  for (uint32_t b = 0; b < len; b += BLOCK) {
    uint32_t arm = 0, thumb = 0, words = 0;
    // A tail of fewer than 4 bytes is not counted; a block with no whole word stays KIND_POINTERS.
    for (uint32_t p = b; p + 4 <= std::min(len, b + BLOCK); p += 4, ++words) {
      const uint32_t w = rd32(image, p);
      if ((w >> 28) == 0xE) ++arm;
      for (uint32_t h : {w & 0xFFFF, w >> 16}) {
        // push/pop with the link register, BX, BL first halves.
        if ((h & 0xFF00) == 0xB500 || (h & 0xFF00) == 0xBD00 || (h & 0xFF87) == 0x4700 || (h & 0xF800) == 0xF000)
          ++thumb;
      }
    }
    uint8_t kind = KIND_POINTERS;
    // ARM needs two fifths of the words to have condition 0xE, 26 of 64 in a full block, and is
    // tested first. Thumb needs one matching half-word per eight words, 8 in a full block.
    if (words && arm * 5 >= words * 2)
      kind = KIND_ARM;
    else if (words && thumb * 8 >= words)
      kind = KIND_THUMB;
    marks[b] = kind;
  }
  out.kinds = to_entries(marks, len);
  // Per 1 MB-aligned base: the words under it, and those of them that land
  // inside the image from that base.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> hits;
  for (uint32_t p = 0; p + 4 <= len; p += 4) {
    const uint32_t v = rd32(image, p);
    auto& h = hits[v & 0xFFF00000u];
    ++h.first;
    // Only the low 20 bits are compared, so in an image of 1 MB or more each word counts as inside
    // and the most frequent base wins.
    if (v - (v & 0xFFF00000u) < len) ++h.second;
  }
  uint32_t best = 0, best_hits = 0;
  for (const auto& [base, h] : hits) {
    const auto [n, inside] = h;
    if (n < 64) continue;
    // The map ascends and the comparison is strict, so a tie goes to the lowest base.
    if (inside > best_hits) {
      best_hits = inside;
      best = base;
    }
  }
  if (best_hits >= 64 && len) {
    // Adding the negated base turns an address into an offset: for base 0x08000000, 0x08000120
    // becomes 0x120.
    out.by_address.push_back({best, best + len, 0u - best, 0});
    out.by_offset.push_back({0, len, 0u - best, 0});
  }
  return out;
}

}  // namespace delta_builder
