// The chip model itself, since every power-cut test rests on it: the shape
// each cut leaves, the counters, and the illegal operations it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "sim/core/sim_boot.h"
#include "tests/support/nand_fixture.h"

namespace {

// Blocks 1 and 2, pages 64 to 191. The raw layout lets a test decide each data bit on the chip.
RawPartition part() {
  RawPartition p{};
  std::strcpy(p.name, "data");
  p.first_block = 1;
  p.block_count = 2;
  p.ecc_layout = ECC_LAYOUT_RAW;
  p.page_data_size = 2048;
  return p;
}

const RawPartition g_part = part();

// Counts the bits that differ. Both vectors must have the same length, since only the first one's
// size is used.
int popcount_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); i++) n += __builtin_popcount(a[i] ^ b[i]);
  return n;
}

// Program page 64 (already erased) with 0x00 in raw layout but for the mark
// byte, or erase block 1 after filling page 64.
void program_entry() {
  uint8_t b[2048];
  // 0x0F clears four bits in each of 2048 bytes, so a complete program changes 8192 bits. The
  // spare behind them stays 0xFF.
  std::memset(b, 0x0F, sizeof b);
  nand_write_page(&g_part, b, 64);
}
void erase_entry() {
  RawPartition p = g_part;
  p.ecc_layout = ECC_LAYOUT_BOOT;  // erases take an ECC layout
  nand_erase_block(&p, 1);
}

TEST(NandModel, CutShapes) {
  struct Case {
    SimNandCut cut;
    bool erase;
  } cases[] = {
      {SimNandCut::BEFORE, false},       {SimNandCut::AFTER, false},         {SimNandCut::TORN_PREFIX, false},
      {SimNandCut::TORN_ONE_BIT, false}, {SimNandCut::TORN_ALL_BUT_ONE, false}, {SimNandCut::TORN_GARBAGE, false},
      {SimNandCut::BEFORE, true},        {SimNandCut::AFTER, true},          {SimNandCut::TORN_ERASE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim_nand_cut_name(c.cut));
    ASSERT_EQ(nand_fixture_start(1, 4), 0);
    const uint32_t rp = nand_fixture_flash().raw_page_size();
    if (c.erase) {
      // Gives the erase bits to set in every page of the block. The spare is not written, so the
      // mark stays clear.
      std::vector<uint8_t> full(2048, 0x00);
      for (uint32_t pg = 64; pg < 128; pg++) ASSERT_EQ(nand_write_page(&g_part, full.data(), pg), NAND_OK);
    }
    std::vector<uint8_t> before(rp), after(rp), want(rp, 0xFF);
    std::memset(want.data(), c.erase ? 0xFF : 0x0F, 2048);
    // For an erase the page looked at is 104, well into the block: a torn erase reaches the first
    // page but not this one.
    nand_fixture_flash().read_raw(c.erase ? 64 + 40 : 64, before.data());
    SimNandFaultPlan plan;
    // The plan is set only after the block is filled, so operation 0 is the single program or
    // erase of the entry function.
    plan.cut_at = 0;
    plan.cut_shape = c.cut;
    sim_nand_set_plan(&plan);
    SimBootOptions o;
    o.entry = c.erase ? erase_entry : program_entry;
    const SimBootResult r = sim_run_inline(o);
    EXPECT_EQ(r.end, SimBootEnd::POWER_CUT);
    EXPECT_NE(r.report.find("nand.power_cut=0 "), std::string::npos) << r.report;
    nand_fixture_flash().read_raw(c.erase ? 64 + 40 : 64, after.data());
    const int full_change = popcount_diff(before, want);
    const int done = popcount_diff(before, after);
    // Physical: a cut program clears only bits the whole program clears
    // (the data's 1 bits and the spare stay set), a cut erase only sets bits.
    for (uint32_t i = 0; i < rp; i++) {
      if (c.erase) {
        // A bit set before and clear afterwards went from 1 to 0, which an erase cannot do.
        ASSERT_EQ(before[i] & ~after[i], 0) << "erase cleared a bit at byte " << i;
      } else {
        ASSERT_EQ(~after[i] & want[i] & 0xFF, 0) << "program cleared a bit it leaves set at byte " << i;
        ASSERT_EQ(after[i] & ~before[i] & 0xFF, 0) << "program set a bit at byte " << i;
      }
    }
    switch (c.cut) {
      case SimNandCut::BEFORE: EXPECT_EQ(done, 0); break;
      case SimNandCut::AFTER: EXPECT_EQ(after, want); break;
      case SimNandCut::TORN_PREFIX:
        // Half of the 2112-byte raw page is 1056 bytes: these are programmed and the rest is
        // untouched.
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + rp / 2, want.begin()));
        // Comparing with the start of the old page is enough, as an erased page holds 0xFF
        // throughout.
        EXPECT_TRUE(std::equal(after.begin() + rp / 2, after.end(), before.begin()));
        break;
      case SimNandCut::TORN_ONE_BIT: EXPECT_EQ(done, 1); break;
      // 8191 of the 8192 bits.
      case SimNandCut::TORN_ALL_BUT_ONE: EXPECT_EQ(done, full_change - 1); break;
      case SimNandCut::TORN_GARBAGE:
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + rp / 2, want.begin()));
        // The first half is complete, so the difference lies in the second.
        EXPECT_NE(after, want);
        break;
      case SimNandCut::TORN_ERASE:
        EXPECT_TRUE(nand_fixture_flash().page_erased(64));
        EXPECT_FALSE(nand_fixture_flash().page_erased(64 + 40));
        break;
      default: break;
    }
  }
}

TEST(NandModel, CountsAndDeviceTime) {
  ASSERT_EQ(nand_fixture_start(1, 4), 0);
  const SimNandTiming t = sim_nand_timing(nand_fixture_flash().chip());
  // Starting the fixture may already count, so the checks use differences.
  const SimNandStats s0 = nand_fixture_flash().boot_stats();
  uint8_t b[2048] = {};
  // Raw erases are refused, so the erase goes through a copy with an ECC layout.
  RawPartition boot = g_part;
  boot.ecc_layout = ECC_LAYOUT_BOOT;
  ASSERT_EQ(nand_erase_block(&boot, 1), NAND_OK);
  ASSERT_EQ(nand_write_page(&g_part, b, 64), NAND_OK);
  ASSERT_EQ(nand_read_page_once(&g_part, b, 64), NAND_OK);
  const SimNandStats s = nand_fixture_flash().boot_stats();
  EXPECT_EQ(s.erases - s0.erases, 1u);
  EXPECT_EQ(s.programs - s0.programs, 1u);
  EXPECT_EQ(s.page_reads - s0.page_reads, 1u);
  // The whole raw page of 2048 + 64 bytes crosses the bus, although the caller hands over 2048.
  EXPECT_EQ(s.bytes_written - s0.bytes_written, 2112u);
  // The factor 2 stands for the two transfers, one for the program and one for the read; the erase
  // moves no data.
  EXPECT_EQ(s.device_ns - s0.device_ns, t.erase_ns + t.program_ns + t.page_read_ns + 2 * 2112 * t.byte_transfer_ns);
  EXPECT_EQ(nand_fixture_flash().erase_count(1), 1u);
}

TEST(NandModel, EveryBootReportsItsCounts) {
  ASSERT_EQ(nand_fixture_start(1, 4), 0);
  SimNandFaultPlan none;
  sim_nand_set_plan(&none);
  SimBootOptions o;
  // The entry runs init itself, as a boot would. It captures nothing, so it converts to a plain
  // function pointer.
  o.entry = [] {
    nand_init();
    program_entry();
  };
  const SimBootResult r = sim_run_inline(o);
  EXPECT_EQ(r.end, SimBootEnd::ENTRY_RETURNED);
  // The line end in the search text keeps a count of 10 or more from matching.
  EXPECT_NE(r.report.find("nand.programs=1\n"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("nand.erases=0\n"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("nand.device_ns="), std::string::npos);
}

using NandModelDeath = testing::Test;
TEST(NandModelDeath, IllegalOperationsStopTheRun) {
  // In this style each death test starts the test program afresh, so every statement below sets up
  // its own flash.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t b[2048];
  std::memset(b, 0x00, sizeof b);
  b[0] = 0xFE;  // not a mark
  EXPECT_DEATH(
      {
        nand_fixture_start(1, 4);
        nand_write_page(&g_part, b, 64);
        nand_write_page(&g_part, b, 64);
      },
      "program over the programmed page");
  // Pages of a block must be programmed in rising order. Gaps are allowed: 66 may come first, but
  // 65 may not follow it.
  EXPECT_DEATH(
      {
        nand_fixture_start(1, 4);
        nand_write_page(&g_part, b, 66);
        nand_write_page(&g_part, b, 65);
      },
      "out of order");
  // Block 1 is marked from the start, and page 70 lies in it.
  EXPECT_DEATH(
      {
        nand_fixture_start(1, 4, {1});
        nand_write_page(&g_part, b, 70);
      },
      "marked block");
}

}  // namespace
