// Code kinds and address regions taken from an ELF file: a small hand-made
// file with code, zero-filled data, a symbol table and its string table.
#include <gtest/gtest.h>

#include "tools/delta_builder/fixup_layout.h"

namespace {

using delta_builder::CodeRegion;
using delta_builder::ImageLayout;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// .text at 0x8000 (file 0x100, 0x40 bytes), .bss at 0x9000 (0x20 bytes, no
// file bytes), .symtab at file 0x140 (two entries), .strtab at 0x160.
std::vector<uint8_t> small_elf() {
  std::vector<uint8_t> f(0x200 + 5 * 40, 0);
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1;
  put32(f, 0x20, 0x200);
  f[0x2E] = 40;
  f[0x30] = 5;
  struct Sh {
    uint32_t type, flags, addr, offset, size, link;
  };
  const Sh sh[5] = {{0, 0, 0, 0, 0, 0},
                    {1, 6, 0x8000, 0x100, 0x40, 0},  // PROGBITS, alloc + exec
                    {8, 3, 0x9000, 0x140, 0x20, 0},  // NOBITS, alloc + write
                    {2, 0, 0, 0x140, 32, 4},         // SYMTAB, strings in 4
                    {3, 0, 0, 0x160, 8, 0}};         // STRTAB
  for (int i = 0; i < 5; ++i) {
    const size_t at = 0x200 + 40 * i;
    put32(f, at + 4, sh[i].type);
    put32(f, at + 8, sh[i].flags);
    put32(f, at + 12, sh[i].addr);
    put32(f, at + 16, sh[i].offset);
    put32(f, at + 20, sh[i].size);
    put32(f, at + 24, sh[i].link);
  }
  return f;
}

bool same(const std::vector<CodeRegion>& a, const std::vector<CodeRegion>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].value != b[i].value) return false;
  return true;
}

TEST(FixupLayout, SymbolTableAndZeroFilledDataOfTheFileItself) {
  const std::vector<uint8_t> elf = small_elf();
  ImageLayout lay;
  ASSERT_EQ(delta_builder::elf_layout(elf, elf, 0x10000, lay), "");
  // Name offsets [1, 8) at the string table, code, and .bss beyond the image.
  EXPECT_TRUE(same(lay.by_address, {{1, 8, 0x160, 0},
                                    {0x8000, 0x8040, 0x100u - 0x8000u, 0},
                                    {0x9000, 0x9020, 0x10000u - 0x9000u, 0}}));
  EXPECT_TRUE(same(lay.by_offset, {{0x100, 0x140, 0x100u - 0x8000u, 0},
                                   {0x161, 0x168, 0x160, 0},
                                   {0x10000, 0x10020, 0x10000u - 0x9000u, 0}}));
  ASSERT_EQ(lay.kinds.size(), 4u);
  const uint32_t starts[] = {0, 0x100, 0x140, 0x160};
  const uint8_t kinds[] = {delta_builder::KIND_NONE, delta_builder::KIND_ARM, delta_builder::KIND_POINTERS,
                           delta_builder::KIND_NONE};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lay.kinds[i].start, starts[i]) << i;
    EXPECT_EQ(lay.kinds[i].kind, kinds[i]) << i;
  }
  ASSERT_EQ(lay.symbol_tables.size(), 1u);
  EXPECT_EQ(lay.symbol_tables[0], std::make_pair(0x140u, 0x160u));
}

TEST(FixupLayout, LoadedImageHasNoSymbolTableAndZeroFilledDataOnlyWithAnOffset) {
  const std::vector<uint8_t> elf = small_elf();
  // The image as loaded: the code alone, from the lowest address.
  const std::vector<uint8_t> image(elf.begin() + 0x100, elf.begin() + 0x140);
  ImageLayout lay;
  ASSERT_EQ(delta_builder::elf_layout(elf, image, 0, lay), "");
  EXPECT_TRUE(same(lay.by_address, {{0x8000, 0x8040, 0u - 0x8000u, 0}}));
  EXPECT_TRUE(lay.symbol_tables.empty());
  ASSERT_EQ(lay.kinds.size(), 1u);
  EXPECT_EQ(lay.kinds[0].kind, delta_builder::KIND_ARM);
}

}  // namespace
