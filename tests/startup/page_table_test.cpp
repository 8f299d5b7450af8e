/*
 * Checks the table that page_table_fill writes in three ways: all 4096 entries against a rule
 * restated here, literal values on both sides of each policy change, and the named addresses of
 * the memory map. Each test fills its own table, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/platform/memory_map.h"
#include "startup/page_table.h"

namespace {

std::vector<uint32_t> filled_table() {
  // The filler value makes an entry that the fill skips fail its comparison, where a zeroed table
  // could hide it.
  std::vector<uint32_t> table(4096, 0xDEADBEEF);
  page_table_fill(table.data());
  return table;
}

// Cached write-through: [0x1600000, 256 MiB) and [0x40000000, 0x50000000),
// but not the DMA section's megabyte at 0x1900000.
bool write_through(uint64_t address) {
  // Has to come first, since this megabyte lies inside the first cached range.
  if (address >= 0x1900000 && address < 0x1A00000) return false;
  return (address >= 0x1600000 && address < 0x10000000) || (address >= 0x40000000 && address < 0x50000000);
}

TEST(PageTable, EveryEntryIsAnIdentitySectionWithItsCachePolicy) {
  const std::vector<uint32_t> table = filled_table();
  for (uint32_t i = 0; i < 4096; i++) {
    const uint64_t address = uint64_t{i} << 20;
    // Index 25 gives address 0x01900000, which is not write-through, so 0x01900DF2 is wanted;
    // index 26 gives 0x01A00DFA.
    const uint32_t want = static_cast<uint32_t>(address) | (write_through(address) ? 0xDFAu : 0xDF2u);
    ASSERT_EQ(table[i], want) << "entry " << i;
  }
}

TEST(PageTable, BoundaryEntries) {
  const std::vector<uint32_t> table = filled_table();
  struct Case {
    uint32_t index;
    uint32_t entry;
  };
  const Case cases[] = {
      {0, 0x00000DF2},    {21, 0x01500DF2},   {22, 0x01600DFA},   {24, 0x01800DFA},
      {25, 0x01900DF2},   {26, 0x01A00DFA},   {255, 0x0FF00DFA},  {256, 0x10000DF2},
      {1023, 0x3FF00DF2}, {1024, 0x40000DFA}, {1279, 0x4FF00DFA}, {1280, 0x50000DF2},
      {4095, 0xFFF00DF2},
  };
  for (const Case& c : cases) EXPECT_EQ(table[c.index], c.entry) << "entry " << c.index;
}

TEST(PageTable, MemoryMapRegionsGetTheirCachePolicy) {
  const std::vector<uint32_t> table = filled_table();
  auto cached = [&](uint32_t address) { return (table[address >> 20] & 0xC) == 0x8; };  // C set, B clear
  auto uncached = [&](uint32_t address) { return (table[address >> 20] & 0xC) == 0; };
  EXPECT_TRUE(cached(IMAGE_LOAD_ADDR));
  EXPECT_TRUE(uncached(DMA_SECTION_BASE));
  EXPECT_TRUE(uncached(DMA_SECTION_BASE + DMA_SECTION_SIZE - 1));
  EXPECT_TRUE(cached(PAGE_TABLE_BASE));
  EXPECT_TRUE(cached(BUMP_MAIN_START));
  // Limits are exclusive, so the last byte inside the region is looked up.
  EXPECT_TRUE(cached(BUMP_MAIN_LIMIT - 1));
  EXPECT_TRUE(cached(BUMP_HIGH_START));
  EXPECT_TRUE(cached(BUMP_HIGH_LIMIT - 1));
  EXPECT_TRUE(uncached(RESET_REGISTER));
  EXPECT_TRUE(uncached(RESTART_MAGIC_ADDR));
}

}  // namespace
