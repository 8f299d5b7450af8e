// The API's flags and retries, the accessors' round trips, the probe and the
// NAND port's addressing.
#include <gtest/gtest.h>

#include <cstring>

#include "board/nand/nand_driver.h"
#include "board/unitstore/boot_flags_record.h"
#include "board/unitstore/kv_port.h"
#include "board/unitstore/unit_store.h"
#include "board/unitstore/unit_store_core.h"
#include "sim/nand/sim_nand.h"
#include "tests/support/fake_log.h"
#include "tests/support/kv_fixture.h"
#include "tests/support/nand_fixture.h"

namespace {

// A new chip holds no block of the store yet, so open answers 0 and each call after it has to fail
// on a store that never opened. In the tests below the same open answers 1 once kv_fixture_format
// has run.
TEST(UnitStoreApi, OpenNeedsABlockOfTheArea) {
  kv_fixture_new_chip();
  EXPECT_EQ(unit_store_open(), 0);
  EXPECT_EQ(unit_store_write(1, "a", 1), 0);
  EXPECT_EQ(unit_store_read(1, nullptr, 0), 0);
  // Starts at 5 so that the 0 checked below can only come from the probe, which clears the size
  // even when it fails.
  uint32_t size = 5;
  EXPECT_EQ(unit_store_probe(1, &size), UNIT_PROBE_FAILED);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(unit_store_close(), 0);
  *raw_partition_table() = RawPartitionTable{};
  // Drops whatever the failed open left behind, so the last open starts afresh and fails for want
  // of a partition.
  unit_store = UnitStore{};
  EXPECT_EQ(unit_store_open(), 0) << "no kv registered";
}

// The calls answer 1 for done and 0 otherwise. A commit with no write since the last one answers
// 0, while close answers 1 even though it discards a pending write.
TEST(UnitStoreApi, FlagsCommitAndClose) {
  kv_fixture_new_chip();
  ASSERT_EQ(kv_fixture_format(), 0);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(unit_store_commit(), 0) << "nothing written";
  ASSERT_EQ(unit_store_write(5, "hello", 5), 1);
  ASSERT_EQ(unit_store_commit(), 1);
  EXPECT_EQ(unit_store_commit(), 0);
  ASSERT_EQ(unit_store_write(5, "HELLO!", 6), 1);
  EXPECT_EQ(unit_store_close(), 1);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  // Zeroed and longer than the unit, so a NUL follows the 5 bytes read and the string compare
  // stops there.
  char buf[8] = {};
  EXPECT_EQ(unit_store_read(5, buf, 6), 0) << "the uncommitted write was dropped";
  EXPECT_EQ(unit_store_read(5, buf, 5), 1);
  EXPECT_STREQ(buf, "hello");
}

TEST(UnitStoreApi, ProbeTellsAbsentFromPresentAndEmpty) {
  kv_fixture_new_chip();
  ASSERT_EQ(kv_fixture_format(), 0);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  ASSERT_EQ(unit_store_write(3, "", 0), 1);
  ASSERT_EQ(unit_store_write(4, "abc", 3), 1);
  // Starts at a value no unit here has, which proves that the probe stores the 0 of the empty
  // unit.
  uint32_t size = 9;
  EXPECT_EQ(unit_store_probe(3, &size), UNIT_PROBE_PRESENT);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(unit_store_size(3), 0u) << "the size alone cannot tell";
  EXPECT_EQ(unit_store_probe(4, &size), UNIT_PROBE_PRESENT);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(unit_store_probe(5, &size), UNIT_PROBE_ABSENT);
  EXPECT_EQ(unit_store_size(5), 0u);
}

TEST(UnitStoreApi, AccessorsRoundTripAndCommitAtOnce) {
  kv_fixture_new_chip();
  ASSERT_EQ(kv_fixture_format(), 0);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  uint32_t w = 0;
  // The sevens serve twice: they show that reading an absent record leaves the caller's struct
  // alone, and they are then the values written and read back after the boot.
  BootFlagsRecord r{7, 7, 7, 7};
  EXPECT_EQ(unit_store_read_update_status(&w), 0);
  EXPECT_EQ(unit_store_read_boot_flags(&r), 0);
  EXPECT_EQ(r.flags, 7u) << "absent: untouched, no preset";
  ASSERT_EQ(unit_store_write_update_status(0xFFFFFC10), 1);
  ASSERT_EQ(unit_store_write_boot_flags(&r), 1);
  const uint8_t table[] = {0, 1, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(unit_store_write_partition_table(table, sizeof table), 1);
  ASSERT_EQ(unit_store_commit(), 1);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(unit_store_read_update_status(&w), 1);
  EXPECT_EQ(w, 0xFFFFFC10u);
  BootFlagsRecord back{};
  EXPECT_EQ(unit_store_read_boot_flags(&back), 1);
  EXPECT_EQ(back.word2, 7u);
  EXPECT_EQ(unit_store_partition_table_size(), sizeof table);
  uint8_t t2[sizeof table];
  EXPECT_EQ(unit_store_read_partition_table(t2, sizeof t2), 1);
  EXPECT_EQ(std::memcmp(t2, table, sizeof table), 0);
  // Stored little-endian.
  uint8_t raw[4];
  // The word 0xFFFFFC10 lies in the unit as 10 FC FF FF, so the first byte is 0x10 and the last
  // 0xFF.
  EXPECT_EQ(unit_store_read(UNIT_UPDATE_STATUS, raw, 4), 1);
  EXPECT_EQ(raw[0], 0x10);
  EXPECT_EQ(raw[3], 0xFF);
}

TEST(UnitStorePort, PagesReadAndWritten) {
  kv_fixture_new_chip();
  kv_port_find_partition();
  // Port offsets count bytes from the start of the chip: block 9 begins at 9 * 131072, and its
  // pages are 9 * 64 and up.
  const uint32_t block = 9u << 17;
  const auto data = kv_bytes(2048 * 3, 5);
  uint64_t lists = nand_fixture_flash().boot_stats().lists;
  // Ten bytes would fall in block 9 and ten in block 10. This write and the empty one are both
  // refused, and the lists counter must not move for either.
  EXPECT_EQ(kv_port_write(block + 131072 - 10, data.data(), 20), 0) << "crosses a block";
  EXPECT_EQ(kv_port_write(block, data.data(), 0), 0);
  EXPECT_EQ(nand_fixture_flash().boot_stats().lists, lists);
  ASSERT_EQ(kv_port_write(block, data.data(), data.size()), 1);
  for (uint32_t p = 0; p < 3; p++) EXPECT_FALSE(nand_fixture_flash().page_erased(9 * 64 + p));
  EXPECT_TRUE(nand_fixture_flash().page_erased(9 * 64 + 3));
  EXPECT_EQ(kv_port_write(block + 2048, data.data(), 10), 0) << "a programmed page is not merged";
  // A read costs one page read for each page it touches. Offset 1536 with length 1024 ends at byte
  // 2559, so it needs pages 0 and 1; offset 100 with length 6000 ends at 6099 and needs all three.
  struct Case {
    uint32_t offset, length, pages;
  } cases[] = {{0, 12, 1}, {1536, 1024, 2}, {2048, 2048, 1}, {100, 6000, 3}};
  for (const Case& c : cases) {
    // The counter runs on across reads, so each case compares against its own starting value.
    const uint64_t reads = nand_fixture_flash().boot_stats().page_reads;
    std::vector<uint8_t> out(c.length);
    ASSERT_EQ(kv_port_read(block + c.offset, out.data(), c.length), 1);
    EXPECT_EQ(nand_fixture_flash().boot_stats().page_reads - reads, c.pages) << c.offset;
    EXPECT_EQ(std::memcmp(out.data(), data.data() + c.offset, c.length), 0);
  }
  EXPECT_EQ(kv_port_is_bad(block), 0);
  EXPECT_EQ(kv_port_erase(block), 1);
  EXPECT_TRUE(nand_fixture_flash().page_erased(9 * 64));
  EXPECT_EQ(kv_port_alloc(0), nullptr);
  kv_port_state = KvPortState{};
  EXPECT_EQ(kv_port_read(block, nullptr, 0), 0) << "before kv is found";
  EXPECT_EQ(kv_port_erase(block), 0);
}

}  // namespace

// A page that fails verification retires its block; a block that takes no
// mark either is logged, and the write fails both ways.
TEST(UnitStorePort, FailedWriteRetiresTheBlockOrSaysItCannot) {
  // In the FAIL row the block still takes the mark, so it reads as bad and nothing is logged. In
  // the DEAD row the mark fails too, so the block still reads as good and the log line is the only
  // trace.
  struct Case {
    SimNandGrownBad::Mode mode;
    int32_t bad_after;
    bool logged;
  } cases[] = {{SimNandGrownBad::FAIL, 1, false}, {SimNandGrownBad::DEAD, 0, true}};
  for (const Case& c : cases) {
    kv_fixture_new_chip();
    SimNandFaultPlan plan;
    plan.grown_bad.push_back({9, 0, c.mode});
    kv_fixture_boot(&plan);
    kv_port_find_partition();
    // Emptied after the boot, so a match below comes from this write and not from the boot or the
    // previous case.
    fake_log_text().clear();
    const auto data = kv_bytes(100, 4);
    EXPECT_EQ(kv_port_write(9u << 17, data.data(), data.size()), 0) << c.mode;
    EXPECT_EQ(kv_port_is_bad(9u << 17), c.bad_after) << c.mode;
    // The log names the block by its number on the chip, 9, not by its place in the partition. The
    // comparison works both ways: the FAIL row requires the message to be missing.
    EXPECT_EQ(fake_log_text().find("Unit store block 9 not marked bad\n") != std::string::npos, c.logged)
        << c.mode << ": " << fake_log_text();
  }
}
