// Raw partitions over the model: registry, page reads with recovery, bad
// blocks skipped and retired, whole-partition reads and writes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "tests/support/fake_log.h"
#include "sim/core/sim_boot.h"
#include "tests/support/nand_fixture.h"

namespace {

// i * 29 repeats every 256 bytes, so i >> 11 adds one per 2048-byte page. With seed 0, byte 0 is 0
// and byte 2048 is 1: a page written to the wrong place is noticed.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 29 + seed * 13 + (i >> 11)) ^ (seed << 3));
  return v;
}

// The boot layout is the default because erases and bad-block tests need an ECC layout.
RawPartition part(uint32_t first, uint32_t count, uint32_t layout = ECC_LAYOUT_BOOT) {
  RawPartition p{};
  std::strcpy(p.name, "data");
  p.first_block = first;
  p.block_count = count;
  p.ecc_layout = layout;
  p.page_data_size = 2048;
  return p;
}

TEST(RawPartitionTable, FindAddAndTheSeventeenthRecord) {
  // The table is shared by the whole test program, so it is emptied here and again at the end.
  RawPartitionTable* t = raw_partition_table();
  *t = RawPartitionTable{};
  EXPECT_EQ(raw_partition_find("kv"), nullptr);
  nand_fixture_default_partitions();
  ASSERT_EQ(raw_partition_count(), 2u);
  const RawPartition* kv = raw_partition_find("kv");
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->first_block, 8u);
  EXPECT_EQ(kv->block_count, 8u);
  EXPECT_EQ(raw_partition_find("k7_boot")->ecc_layout, ECC_LAYOUT_BOOT);
  // Names match as a whole: neither a prefix nor a longer name finds "kv".
  EXPECT_EQ(raw_partition_find("k"), nullptr);
  EXPECT_EQ(raw_partition_find("kv2"), nullptr);

  RawPartition second = part(40, 1);
  std::strcpy(second.name, "kv");
  // A duplicate name is accepted and takes up a record, but a search stops at the first match.
  EXPECT_EQ(raw_partition_try_add(&second), 0);
  EXPECT_EQ(raw_partition_find("kv"), kv) << "the first added wins";

  // Fills the table to its limit; the next record has to be refused.
  for (uint32_t i = raw_partition_count(); i < RAW_PARTITION_MAX; i++) {
    RawPartition p = part(100 + i, 1);
    EXPECT_EQ(raw_partition_try_add(&p), 0);
  }
  fake_log_text().clear();
  RawPartition extra = part(200, 1);
  std::strcpy(extra.name, "image_backup");
  EXPECT_EQ(raw_partition_try_add(&extra), -1);
  // This form returns nothing: on a full table it leaves the count as it was, and the log names
  // the partition that was dropped.
  raw_partition_add(&extra);
  EXPECT_EQ(raw_partition_count(), RAW_PARTITION_MAX);
  EXPECT_EQ(raw_partition_find("image_backup"), nullptr);
  EXPECT_NE(fake_log_text().find("image_backup"), std::string::npos) << fake_log_text();
  *t = RawPartitionTable{};
}

TEST(RawPages, BoundsAndLengthsAreRefusedWithoutTouchingTheFlash) {
  ASSERT_EQ(nand_fixture_start(1, 8), 0);
  // Blocks 2 and 3, which are pages 128 to 255.
  const RawPartition p = part(2, 2);
  uint8_t buf[4096] = {};
  const uint64_t lists = nand_fixture_flash().boot_stats().lists;
  EXPECT_EQ(nand_read_page(&p, buf, 2 * 64, 2049), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_write_page_verified(&p, buf, 2 * 64, 2049), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_write_page(&p, buf, 2 * 64 - 1), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_read_page_once(&p, buf, 4 * 64), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_erase_block(&p, 4), NAND_OUT_OF_RANGE);
  // (2 + 2^26) * 64 is 2^32 + 128, which 32 bits cut to 128, the first page of this partition. The
  // block number must be checked before it is multiplied.
  EXPECT_EQ(nand_erase_block(&p, 2 + (1u << 26)), NAND_OUT_OF_RANGE) << "no wrap onto the partition";
  EXPECT_EQ(nand_write_bad_mark(&p, 1), NAND_OUT_OF_RANGE);
  // Out of range, these two answer 0 like a good block or a written page. They have no error
  // value, so a caller must keep to the partition itself.
  EXPECT_EQ(nand_is_bad_block(&p, 9), 0);
  EXPECT_EQ(nand_page_is_blank(&p, 0), 0);
  RawPartition big = p;
  big.page_data_size = 2049;  // more than a page of the boot layout moves
  EXPECT_EQ(nand_write_page(&big, buf, 2 * 64), NAND_OUT_OF_RANGE);
  EXPECT_EQ(nand_read_page_once(&big, buf, 2 * 64), NAND_OUT_OF_RANGE);
  // Not one command list was started by the calls above.
  EXPECT_EQ(nand_fixture_flash().boot_stats().lists, lists);
}

TEST(RawPages, WithoutADeviceEverythingFails) {
  SimNandFaultPlan plan;
  // An ID no table entry matches, so init fails and there is no geometry to work with.
  plan.id_override = 0x12345678;
  ASSERT_EQ(nand_fixture_start(1, 8, {}, &plan), -1);
  const RawPartition p = part(2, 2);
  uint8_t buf[2048] = {};
  EXPECT_EQ(nand_erase_block(&p, 2), NAND_FAILURE);
  EXPECT_EQ(nand_write_page(&p, buf, 128), NAND_FAILURE);
  EXPECT_EQ(nand_read_page_once(&p, buf, 128), NAND_FAILURE);
  // A 0 here does not mean the block is good: without a device it cannot be tested.
  EXPECT_EQ(nand_is_bad_block(&p, 2), 0);
  EXPECT_EQ(nand_page_is_blank(&p, 128), 0);
  EXPECT_EQ(nand_write_partition(&p, buf, 10), -1);
}

// Page reads: three tries, an erased page reads as 0xFF, a page that fails
// every try and is not blank answers the failure.
TEST(RawPages, ReadRetriesAndBlankRecovery) {
  ASSERT_EQ(nand_fixture_start(1, 8), 0);
  const RawPartition p = part(2, 2);
  const auto data = pattern(2048, 1);
  // Page 130 is the third page of block 2; page 131 behind it stays erased.
  ASSERT_EQ(nand_write_page_verified(&p, data.data(), 130, 2048), NAND_OK);
  struct Case {
    const char* name;
    uint32_t page;
    uint32_t bad_reads;
    NandStatus want;
    int fill;  // -1: the data
  } cases[] = {
      {"good", 130, 0, NAND_OK, -1},
      {"two failed tries", 130, 2, NAND_OK, -1},
      {"three failed tries", 130, 3, NAND_FAILURE, -2},
      {"erased page", 131, 0, NAND_OK, 0xFF},
      {"erased page, read errors too", 131, 3, NAND_OK, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimNandFaultPlan plan;
    // Each failing read uses up one count, so 2 leaves the third try to succeed and 3 uses up all
    // the tries.
    if (c.bad_reads) plan.read_faults.push_back({c.page, true, c.bad_reads});
    nand_fixture_reinstall(&plan);
    // The filler is neither the data nor 0xFF, so bytes that were never delivered show up. Only
    // 100 of the 2048 bytes are asked for.
    std::vector<uint8_t> out(100, 0x11);
    EXPECT_EQ(nand_read_page(&p, out.data(), c.page, 100), c.want);
    if (c.fill == -1) {
      EXPECT_EQ(std::memcmp(out.data(), data.data(), 100), 0);
    } else if (c.fill >= 0) {
      EXPECT_EQ(out, std::vector<uint8_t>(100, static_cast<uint8_t>(c.fill)));
    }
  }
  // One bit of a torn program: not blank, fails every try.
  SimNandFaultPlan plan;
  plan.cut_at = 0;
  plan.cut_shape = SimNandCut::TORN_ONE_BIT;
  nand_fixture_reinstall(&plan);
  // The entry is a plain function pointer and cannot capture, so the partition reaches it through
  // a static. The pointer is good for this test only, as p is a local.
  static const RawPartition* g_p;
  g_p = &p;
  SimBootOptions o;
  o.entry = [] {
    uint8_t b[2048];
    // Zeros give the cut program bits to clear; the torn shape clears just one of them.
    std::memset(b, 0, sizeof b);
    nand_write_page(g_p, b, 132);
  };
  sim_nand_set_plan(&plan);
  EXPECT_EQ(sim_run_inline(o).end, SimBootEnd::POWER_CUT);
  // Drops the power cut but keeps the page as the cut left it.
  nand_fixture_reinstall();
  uint8_t out[16];
  // The cleared bit keeps the page from counting as blank, so the read must not pass it off as
  // 0xFF bytes.
  EXPECT_EQ(nand_read_page(&p, out, 132, 16), NAND_FAILURE);
  EXPECT_EQ(nand_page_is_blank(&p, 132), 0);
}

// Past its good reads an unstable page reads differently each time: some
// reads fail with data bits of their own flipped, others still pass; the
// block never looks bad.
TEST(RawPages, UnstablePageReadsDifferFromReadToRead) {
  ASSERT_EQ(nand_fixture_start(1, 8), 0);
  const RawPartition p = part(2, 2);
  const auto data = pattern(2048, 2);
  ASSERT_EQ(nand_write_page_verified(&p, data.data(), 129, 2048), NAND_OK);
  SimNandFaultPlan plan;
  // Page 129 gives two good reads and is unstable from then on.
  plan.unstable.push_back({129, 2});
  nand_fixture_reinstall(&plan);
  std::vector<uint8_t> out(2048);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(nand_read_page_once(&p, out.data(), 129), NAND_OK);
    EXPECT_EQ(out, data);
  }
  uint32_t passed = 0, failed = 0;
  std::set<std::vector<uint8_t>> failed_contents;
  for (int i = 0; i < 40; i++) {
    // Reads once per call: nand_read_page would try again and hide most of the failures.
    const NandStatus s = nand_read_page_once(&p, out.data(), 129);
    ASSERT_TRUE(s == NAND_OK || s == NAND_FAILURE) << s;
    if (s == NAND_OK) {
      passed++;
      // A read that passes must deliver the exact data; wrong bytes come only with a failure.
      EXPECT_EQ(out, data);
    } else {
      failed++;
      EXPECT_NE(out, data);
      failed_contents.insert(out);
    }
  }
  EXPECT_GT(passed, 0u);
  // Out of 40 reads this means at least 21 failures.
  EXPECT_GT(failed, passed);
  // Some failing reads may repeat each other; more than half of them must be distinct.
  EXPECT_GT(failed_contents.size(), failed / 2) << "failing reads hand over other bytes each time";
  EXPECT_EQ(nand_is_bad_block(&p, 2), 0);
}

TEST(RawBlocks, MarksAndTwoPageChips) {
  // Record 1 has its mark in the first page of a block only, record 14 in either of the first two.
  for (uint32_t rec : {1u, 14u}) {
    SCOPED_TRACE(rec);
    ASSERT_EQ(nand_fixture_start(rec, 8, {3}), 0);
    const RawPartition p = part(2, 4);
    EXPECT_EQ(nand_is_bad_block(&p, 3), 1) << "factory mark";
    EXPECT_EQ(nand_is_bad_block(&p, 2), 0);
    const auto data = pattern(2048, 3);
    // Puts data into the first page of block 4, so the mark has to be written over a programmed
    // page.
    ASSERT_EQ(nand_write_page_verified(&p, data.data(), 4 * 64, 2048), NAND_OK);
    EXPECT_EQ(nand_mark_bad_block(&p, 4), NAND_OK) << "mark over data";
    EXPECT_EQ(nand_is_bad_block(&p, 4), 1);
    EXPECT_TRUE(nand_fixture_flash().block_marked(4));
    // Marking a marked block succeeds too, so a caller need not test it first.
    EXPECT_EQ(nand_mark_bad_block(&p, 4), NAND_OK) << "mark again";
    EXPECT_GE(nand_fixture_flash().boot_stats().marks_over_data, 1u);
    EXPECT_GE(nand_fixture_flash().boot_stats().mark_retries, 1u);
    // The mark is tested before the erase: erasing a marked block would wipe its mark.
    EXPECT_EQ(nand_erase_or_retire(&p, 4), NAND_BAD_BLOCK);
    EXPECT_EQ(nand_erase_or_retire(&p, 5), NAND_OK);
    RawPartition raw = p;
    raw.ecc_layout = ECC_LAYOUT_RAW;
    EXPECT_EQ(nand_is_bad_block(&raw, 4), 0) << "no mark test in raw layout";
  }
  // A two-page chip with the mark only in the second page.
  ASSERT_EQ(nand_fixture_start(14, 8), 0);
  NandDmaArea* a = nand_dma_area();
  std::memset(a->write_buffer, 0, sizeof a->write_buffer);
  // Goes to the page command directly, to place the mark in page 321, the second of block 5, and
  // leave the first page clear.
  ASSERT_EQ(nand_cmd_write_page(nand_device.list, &a->block, 5 * 64 + 1, a->write_buffer, ECC_LAYOUT_RAW), NAND_OK);
  const RawPartition p = part(2, 4);
  EXPECT_EQ(nand_is_bad_block(&p, 5), 1);
  // On a one-page chip the same mark means nothing.
  ASSERT_EQ(nand_fixture_start(1, 8), 0);
  a = nand_dma_area();
  std::memset(a->write_buffer, 0, sizeof a->write_buffer);
  ASSERT_EQ(nand_cmd_write_page(nand_device.list, &a->block, 5 * 64 + 1, a->write_buffer, ECC_LAYOUT_RAW), NAND_OK);
  EXPECT_EQ(nand_is_bad_block(&p, 5), 0);
}

// A block whose mark never takes is retired for the run: after three
// attempts it tests bad until the next nand_init, without a mark on flash.
TEST(RawBlocks, MarkThatNeverTakesRetiresTheBlockForTheRun) {
  SimNandFaultPlan plan;
  // Block 4 fails from its first operation, and that includes the writes of its mark.
  plan.grown_bad.push_back({4, 0, SimNandGrownBad::DEAD});
  ASSERT_EQ(nand_fixture_start(1, 8, {}, &plan), 0);
  const RawPartition p = part(2, 4);
  EXPECT_EQ(nand_is_bad_block(&p, 4), 0);
  // The answer is still NAND_OK: the block is out of use, even though the chip holds no mark.
  EXPECT_EQ(nand_mark_bad_block(&p, 4), NAND_OK);
  EXPECT_EQ(nand_fixture_flash().boot_stats().mark_writes, 3u);
  EXPECT_FALSE(nand_fixture_flash().block_marked(4));
  // The driver and the chip disagree here: the retirement is kept in memory only.
  EXPECT_EQ(nand_is_bad_block(&p, 4), 1);
  const auto erases = nand_fixture_flash().boot_stats().erases;
  EXPECT_EQ(nand_erase_or_retire(&p, 4), NAND_BAD_BLOCK);
  EXPECT_EQ(nand_erase_partition(&p), NAND_OK);
  // The partition has blocks 2 to 5, and the three besides block 4 are erased. The count was taken
  // before nand_erase_or_retire, so that call erased nothing either.
  EXPECT_EQ(nand_fixture_flash().boot_stats().erases, erases + 3) << "the retired block is not erased again";
  EXPECT_EQ(nand_is_bad_block(&p, 5), 0);
  // Block 7 is outside blocks 2 to 5.
  EXPECT_EQ(nand_mark_bad_block(&p, 7), NAND_OUT_OF_RANGE);
  // The next run knows nothing of it.
  ASSERT_EQ(nand_fixture_start(1, 8, {}, &plan), 0);
  EXPECT_EQ(nand_is_bad_block(&p, 4), 0);
}

TEST(RawBlocks, ErasePartitionOfMarkedBlocksErasesNothing) {
  ASSERT_EQ(nand_fixture_start(1, 8, {2, 3, 4}), 0);
  const RawPartition p = part(2, 3);
  // NAND_OK does not prove that anything was erased; a partition without usable blocks gives the
  // same answer.
  EXPECT_EQ(nand_erase_partition(&p), NAND_OK);
  EXPECT_EQ(nand_fixture_flash().boot_stats().erases, 0u);
  const RawPartition empty = part(2, 0);
  EXPECT_EQ(nand_erase_partition(&empty), NAND_OK);
}

TEST(RawPartitionIo, ReadSkipsBadBlocksAndStopsAtTheEnd) {
  ASSERT_EQ(nand_fixture_start(1, 8, {2}), 0);
  const RawPartition p = part(2, 3);
  // 134072 bytes: all 64 pages of one block and two pages of the next, the last one only partly
  // filled.
  const auto data = pattern(64 * 2048 + 3000, 4);
  ASSERT_EQ(nand_write_partition(&p, data.data(), data.size()), static_cast<int32_t>(data.size()));
  std::vector<uint8_t> first(2048);
  // Reads block 3 from the model, as block 2 is marked.
  nand_fixture_flash().read_data(3 * 64, ECC_LAYOUT_BOOT, first.data(), 2048);
  EXPECT_EQ(std::memcmp(first.data(), data.data(), 2048), 0) << "data starts in the second block";
  std::vector<uint8_t> out(data.size());
  EXPECT_EQ(nand_read_partition(&p, out.data(), out.size()), static_cast<int32_t>(out.size()));
  EXPECT_EQ(out, data);
  std::vector<uint8_t> all(3 * 64 * 2048);
  // Three blocks are asked for and two are good, so the result is 262144. The pages behind the
  // data are still erased, and they do not stop the read.
  EXPECT_EQ(nand_read_partition(&p, all.data(), all.size()), 2 * 64 * 2048) << "two good blocks";
}

// Writes: length 0, a failing page in the first block, a partition too small,
// and a failure that is told apart from a zero-length write.
TEST(RawPartitionIo, WriteResultsCanBeToldApart) {
  ASSERT_EQ(nand_fixture_start(1, 8), 0);
  const RawPartition p = part(2, 3);
  // Starts at a value no write here gives, so the 0 below must have been stored.
  uint32_t written = 99;
  EXPECT_EQ(nand_write_partition_status(&p, nullptr, 0, &written), NAND_OK);
  EXPECT_EQ(written, 0u);
  // The model knows a programmed page from an erased one even when the bytes are all 0xFF.
  EXPECT_FALSE(nand_fixture_flash().page_erased(2 * 64)) << "one page of 0xFF bytes written";
  EXPECT_TRUE(nand_fixture_flash().page_erased(2 * 64 + 1));
  EXPECT_EQ(nand_write_partition(&p, nullptr, 0), 0);

  // One byte more than the three blocks hold, 393217 in all.
  const auto big = pattern(3 * 64 * 2048 + 1, 5);
  EXPECT_EQ(nand_write_partition_status(&p, big.data(), big.size(), &written), NAND_OUT_OF_RANGE);
  EXPECT_EQ(written, 3u * 64 * 2048);
  // The plain form reports a partition that is too small by a short count, so its callers must
  // compare the result with the length. The same blocks can be written again because each is
  // erased first.
  EXPECT_EQ(nand_write_partition(&p, big.data(), big.size()), 3 * 64 * 2048);

  // Without a device nothing can be erased or retired.
  SimNandFaultPlan plan;
  plan.id_override = 0x12345678;
  ASSERT_EQ(nand_fixture_start(1, 8, {}, &plan), -1);
  // -1 marks a complete failure, which keeps it apart from the 0 of an empty write.
  EXPECT_EQ(nand_write_partition(&p, big.data(), 100), -1);
  EXPECT_EQ(nand_write_partition_status(&p, big.data(), 100, &written), NAND_FAILURE);
}

TEST(RawPartitionIo, FailedVerifyRetiresTheBlockAndRewritesFromItsStart) {
  SimNandFaultPlan plan;
  // The third page reports success but does not hold its data, so only reading it back can show
  // the fault.
  plan.grown_bad.push_back({2, 3, SimNandGrownBad::SILENT});  // erase and two pages, then nothing sticks
  ASSERT_EQ(nand_fixture_start(1, 8, {}, &plan), 0);
  const RawPartition p = part(2, 3);
  const auto data = pattern(10 * 2048, 6);
  EXPECT_EQ(nand_write_partition(&p, data.data(), data.size()), static_cast<int32_t>(data.size()));
  // The failed verify has marked the block, so a later read skips it.
  EXPECT_TRUE(nand_fixture_flash().block_marked(2));
  std::vector<uint8_t> page0(2048);
  nand_fixture_flash().read_data(3 * 64, ECC_LAYOUT_BOOT, page0.data(), 2048);
  // Block 3 begins with the first page of the data, not the third: the two pages already written
  // are given again. Otherwise a read that skips block 2 would miss them.
  EXPECT_EQ(std::memcmp(page0.data(), data.data(), 2048), 0);
  std::vector<uint8_t> out(data.size());
  EXPECT_EQ(nand_read_partition(&p, out.data(), out.size()), static_cast<int32_t>(out.size()));
  EXPECT_EQ(out, data);
}

// A fault at every block of a small partition, in every mode: the data reads
// back, failing blocks are retired, marks agree with the model.
TEST(RawPartitionIo, FaultAtEveryBlockLosesNothing) {
  const SimNandGrownBad::Mode modes[] = {SimNandGrownBad::FAIL, SimNandGrownBad::FAIL_PROGRAM,
                                         SimNandGrownBad::FAIL_ERASE, SimNandGrownBad::SILENT};
  // Blocks 2 to 6. Block 3 is marked from the start and one more may fail, which leaves exactly
  // the three that the data needs.
  const uint32_t first = 2, count = 5;
  const auto data = pattern(2 * 64 * 2048 + 5000, 7);  // three blocks
  for (uint32_t layout : {uint32_t(ECC_LAYOUT_MAIN), uint32_t(ECC_LAYOUT_BOOT)}) {
    for (auto mode : modes) {
      for (uint32_t b = first; b < first + count; b++) {
        // 0 fails the first operation, the erase; 5 lets the erase and four pages through, so a
        // block that is partly written has to be given up.
        for (uint32_t after : {0u, 5u}) {
          SCOPED_TRACE(testing::Message() << "layout " << layout << " mode " << mode << " block " << b << " after "
                                          << after);
          SimNandFaultPlan plan;
          plan.grown_bad.push_back({b, after, mode});
          ASSERT_EQ(nand_fixture_start(1, 8, {first + 1}, &plan), 0);
          const RawPartition p = part(first, count, layout);
          ASSERT_EQ(nand_write_partition(&p, data.data(), data.size()), static_cast<int32_t>(data.size()));
          std::vector<uint8_t> out(data.size());
          ASSERT_EQ(nand_read_partition(&p, out.data(), out.size()), static_cast<int32_t>(out.size()));
          EXPECT_EQ(out, data);
          for (uint32_t x = first; x < first + count; x++)
            EXPECT_EQ(nand_is_bad_block(&p, x) == 1, nand_fixture_flash().block_marked(x)) << x;
          // The write must not have erased the block that was marked before it.
          EXPECT_TRUE(nand_fixture_flash().block_marked(first + 1));
        }
      }
    }
  }
}

// A block that can neither be written nor marked, at every block of the
// partition, failing from its first op or its sixth: the data goes around it.
TEST(RawPartitionIo, BlockThatCannotBeMarkedIsWrittenAround) {
  const uint32_t first = 2, count = 5;
  // 267144 bytes: two full blocks and three pages. Four blocks are left when one of the five
  // fails.
  const auto data = pattern(2 * 64 * 2048 + 5000, 8);  // three blocks
  for (uint32_t b = first; b < first + count; b++) {
    for (uint32_t after : {0u, 5u}) {
      SCOPED_TRACE(testing::Message() << "block " << b << " after " << after);
      SimNandFaultPlan plan;
      plan.grown_bad.push_back({b, after, SimNandGrownBad::DEAD});
      ASSERT_EQ(nand_fixture_start(1, 8, {}, &plan), 0);
      const RawPartition p = part(first, count);
      ASSERT_EQ(nand_write_partition(&p, data.data(), data.size()), static_cast<int32_t>(data.size()));
      std::vector<uint8_t> out(data.size());
      // Must read in the same run: the retirement is not on the chip, and after another nand_init
      // the dead block would be read as part of the data.
      ASSERT_EQ(nand_read_partition(&p, out.data(), out.size()), static_cast<int32_t>(out.size()));
      EXPECT_EQ(out, data);
      EXPECT_FALSE(nand_fixture_flash().block_marked(b));
      // Written over (every block is erased at least): failed, so retired.
      if (after == 0) {
        // Not checked for 5: a block behind the data gets its erase and no pages, so its good
        // operations are never used up and it still tests good.
        EXPECT_EQ(nand_is_bad_block(&p, b), 1);
      }
    }
  }
}

}  // namespace
