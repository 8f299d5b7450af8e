/*
 * Drives the logical block manager on the simulated flash and checks both its return values and
 * the bytes it leaves behind. The fixture decodes the metadata copies in the backup partition
 * itself, so the map is checked without asking the manager. Images are read back with the plain
 * bad-block-skipping read, which knows no map, so the mapped blocks must stay in ascending order
 * for the data to match. A power-up is played by clearing the manager's state while the flash
 * keeps its contents; after that it has only the saved metadata to recover from.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "agent/logical_block_manager.h"
#include "board/platform/le_bytes.h"
#include "tests/lbm/fake_flash.h"
#include "tests/support/fake_raw_partitions.h"


namespace {

constexpr uint32_t B = FakeFlash::kBlockSize;

RawPartition make_part(const char* name, uint32_t first, uint32_t count) {
  RawPartition p{};
  // The struct starts zeroed and the last byte is never copied over, so the name stays terminated.
  std::strncpy(p.name, name, sizeof p.name - 1);
  p.first_block = first;
  p.block_count = count;
  p.ecc_layout = 0;
  p.page_data_size = 2048;
  return p;
}

// The same seed gives the same bytes again, so tests name expected contents by seed instead of
// keeping copies.
std::vector<uint8_t> pattern(uint32_t seed, uint32_t size = B) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits from the upper half of x, because the low bits of such a generator repeat after
    // short periods.
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Board: "image_backup" at blocks 0-9, target partitions behind it.
class LbmTest : public ::testing::Test {
 protected:
  // Also called by hand in the power-cut test for a new board in each round, so everything a test
  // changes on the flash or in ctx must be set again here.
  void SetUp() override {
    g_flash.reset(80);
    fake_raw_partitions_clear();
    RawPartition backup = make_part("image_backup", 0, 10);
    raw_partition_add(&backup);
    amss = make_part("amss", 20, 11);
    boot = make_part("boot", 40, 10);
    amss_fs = make_part("amss_fs", 60, 10);
    // The manager keeps state of its own outside ctx; without this it would carry the last board's
    // map onto the new flash.
    lbm_state_reset();
    ctx = {};
    ctx.partition = &amss;
    ctx.blocks_needed = 4;
  }

  void reboot() { lbm_state_reset(); }

  // Newest valid metadata copy on flash, decoded: map and state.
  struct Md {
    uint32_t sequence, count, pending_state, slot0, slot1;
    std::vector<uint32_t> map;
  };
  // Looks through the ten blocks of "image_backup" for copies with the right magic and checksum
  // and keeps the one with the highest sequence number. Returns false and leaves *out alone when
  // there is none.
  bool newest_md(Md* out) {
    bool found = false;
    for (uint32_t b = 0; b < 10; b++) {
      const uint8_t* p = g_flash.block_ptr(b);
      if (g_flash.marked_bad[b] || std::memcmp(p, "LOGICALBLOCKMANA", 16) != 0) continue;
      // The checksum at byte 16 covers everything from byte 20 on, so a copy whose save was cut
      // short is passed over and the older one counts.
      if (get_le32(p + 16) != adler32(1, p + 20, LBM_METADATA_SIZE - 20)) continue;
      const uint32_t seq = get_le32(p + 24);
      if (found && seq <= out->sequence) continue;
      found = true;
      out->sequence = seq;
      out->count = get_le32(p + 32816);
      out->slot0 = get_le32(p + 32828);
      out->slot1 = get_le32(p + 32832);
      out->pending_state = get_le32(p + 32848);
      out->map.assign(out->count, 0);
      // Map entries are four bytes each from byte 48, so logical 3 is found at byte 60.
      for (uint32_t i = 0; i < out->count; i++) out->map[i] = get_le32(p + 48 + 4 * i);
    }
    return found;
  }

  // Reads the first blocks of the partition as a reader without the map would, and fails the test
  // if too few good blocks are left to fill them.
  std::vector<uint8_t> logical_image(const RawPartition& p, uint32_t blocks) {
    std::vector<uint8_t> img(static_cast<size_t>(blocks) * B);
    EXPECT_EQ(nand_read_partition(&p, img.data(), static_cast<uint32_t>(img.size())),
              static_cast<int32_t>(img.size()));
    return img;
  }

  RawPartition amss, boot, amss_fs;
  PortContext ctx;
};

TEST_F(LbmTest, FirstWriteMapsGoodBlocksInOrderAndProgramsTheLast) {
  auto data = pattern(3);
  // Writing logical 3 first makes the map grow to four entries at once; the blocks before it are
  // mapped but not programmed.
  ASSERT_EQ(lbm_write_block(&ctx, 3, data.data()), 1);
  Md md;
  ASSERT_TRUE(newest_md(&md));
  EXPECT_EQ(md.map, (std::vector<uint32_t>{20, 21, 22, 23}));
  EXPECT_EQ(md.pending_state, LBM_NONE);
  EXPECT_EQ(0, std::memcmp(g_flash.block_ptr(23), data.data(), B));
  EXPECT_TRUE(g_flash.block_erased(22));
}

TEST_F(LbmTest, FactoryBadBlocksAreSkippedByTheMap) {
  // Marked before the map exists, so logical 1 goes straight to block 22 and nothing has to be
  // moved.
  g_flash.marked_bad[21] = true;
  for (uint32_t k = 0; k < 3; k++) ASSERT_EQ(lbm_write_block(&ctx, k, pattern(k).data()), 1);
  Md md;
  ASSERT_TRUE(newest_md(&md));
  EXPECT_EQ(md.map, (std::vector<uint32_t>{20, 22, 23}));
  auto img = logical_image(amss, 3);
  for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(0, std::memcmp(img.data() + k * B, pattern(k).data(), B)) << k;
}

TEST_F(LbmTest, GrownBadBlockShiftsLaterBlocksUpAndKeepsLogicalOrder) {
  ctx.blocks_needed = 3;
  for (uint32_t k = 0; k < 4; k++) ASSERT_EQ(lbm_write_block(&ctx, k, pattern(k).data()), 1);
  ASSERT_EQ(lbm_write_block(&ctx, 4, pattern(4).data()), 1);  // map 20..24
  // Block 21 holds logical 1, and its next program fails. Logical 1 moves to 22, 2 to 23 and 3 to
  // 24. A relocation keeps blocks_needed + 1 = 4 entries, so logical 4 gives up block 24.
  g_flash.fail_program.insert(21);
  auto fresh = pattern(11);
  ASSERT_EQ(lbm_write_block(&ctx, 1, fresh.data()), 1);
  Md md;
  ASSERT_TRUE(newest_md(&md));
  EXPECT_EQ(md.map, (std::vector<uint32_t>{20, 22, 23, 24}));
  EXPECT_TRUE(g_flash.marked_bad[21]);
  auto img = logical_image(amss, 4);
  EXPECT_EQ(0, std::memcmp(img.data() + 0 * B, pattern(0).data(), B));
  EXPECT_EQ(0, std::memcmp(img.data() + 1 * B, fresh.data(), B));
  EXPECT_EQ(0, std::memcmp(img.data() + 2 * B, pattern(2).data(), B));
  EXPECT_EQ(0, std::memcmp(img.data() + 3 * B, pattern(3).data(), B));
}

TEST_F(LbmTest, CutBlockProgramComesBackErased) {
  auto data = pattern(5);
  ASSERT_EQ(lbm_write_block(&ctx, 0, pattern(0).data()), 1);
  // Cut in the middle of programming logical 1 (after its pending save).
  std::jmp_buf jump;
  const uint64_t before = g_flash.ops;
  g_flash.cut_jump = &jump;
  // Each metadata save is one erase and 17 page programs, so two saves take 36 operations and the
  // block erase is the 37th. The cut hits the 47th, the tenth page program, which leaves nine
  // pages written.
  g_flash.cut_at = before + 1 /*extend save erase*/ + 17 + 1 /*pending save erase*/ + 17 + 1 /*block erase*/ + 10;
  // setjmp returns 0 at first and 1 when the cut jumps back, so the body runs once and FAIL is
  // reached only if the write finishes.
  if (setjmp(jump) == 0) {
    lbm_write_block(&ctx, 1, data.data());
    FAIL() << "no cut";
  }
  g_flash.cut_at = 0;
  Md md;
  ASSERT_TRUE(newest_md(&md));
  // The pending save names logical 1 before its block is touched; this is what lets the next open
  // find the half-written block.
  ASSERT_EQ(md.pending_state, 0u);
  ASSERT_FALSE(g_flash.block_erased(21));  // half programmed
  reboot();
  ASSERT_EQ(lbm_open(&ctx), 1);
  // Opening erases the block instead of keeping part of the data; the caller has to write logical
  // 1 again.
  EXPECT_TRUE(g_flash.block_erased(21));
  ASSERT_TRUE(newest_md(&md));
  EXPECT_EQ(md.pending_state, LBM_NONE);
  EXPECT_EQ(0, std::memcmp(g_flash.block_ptr(20), pattern(0).data(), B));
}

TEST_F(LbmTest, BackupSlotsReadBackAtOffsetsAndUnwrittenSlotsReadErased) {
  std::vector<uint8_t> buf(B);
  ASSERT_EQ(lbm_read_backup(&ctx, buf.data(), 1, B), 1);
  EXPECT_EQ(buf, std::vector<uint8_t>(B, 0xFF));
  // There are two slots, 0 and 1; index 2 is refused for reading and for writing.
  EXPECT_EQ(lbm_read_backup(&ctx, buf.data(), 2, 16), 0);
  EXPECT_EQ(lbm_write_backup(&ctx, 2, buf.data()), 0);
  auto s0 = pattern(20), s1 = pattern(21);
  ASSERT_EQ(lbm_write_backup(&ctx, 0, s0.data()), 1);
  ASSERT_EQ(lbm_write_backup(&ctx, 1, s1.data()), 1);
  ASSERT_EQ(lbm_read_backup(&ctx, buf.data(), 1, B), 1);
  EXPECT_EQ(buf, s1);
  std::vector<uint8_t> piece(3000);
  // Bytes 5000 to 7999 start inside page 2 and end inside page 3, so neither end falls on a page
  // boundary.
  ASSERT_EQ(lbm_read_backup_at(&ctx, piece.data(), 0, 5000, 3000), 1);
  EXPECT_EQ(0, std::memcmp(piece.data(), s0.data() + 5000, 3000));
  // Ends one byte past the slot, as B - 10 + 11 = B + 1.
  EXPECT_EQ(lbm_read_backup_at(&ctx, piece.data(), 0, B - 10, 11), 0);
  // Slots survive a power-up; rewriting a slot keeps its block.
  Md md;
  ASSERT_TRUE(newest_md(&md));
  const uint32_t slot0 = md.slot0;
  reboot();
  ASSERT_EQ(lbm_read_backup(&ctx, buf.data(), 0, B), 1);
  EXPECT_EQ(buf, s0);
  ASSERT_EQ(lbm_write_backup(&ctx, 0, s1.data()), 1);
  ASSERT_TRUE(newest_md(&md));
  EXPECT_EQ(md.slot0, slot0);
}

TEST_F(LbmTest, NewerOfTwoCopiesWinsWhicheverLiesFirst) {
  ASSERT_EQ(lbm_write_block(&ctx, 0, pattern(0).data()), 1);
  ASSERT_EQ(lbm_write_block(&ctx, 1, pattern(1).data()), 1);
  Md md;
  ASSERT_TRUE(newest_md(&md));
  // From here the map of two entries can come only from flash; taking an older copy would lose an
  // entry.
  reboot();
  // Resume sees the newest copy: mapping intact, next write lands in order.
  ASSERT_EQ(lbm_write_block(&ctx, 2, pattern(2).data()), 1);
  Md after;
  ASSERT_TRUE(newest_md(&after));
  EXPECT_GT(after.sequence, md.sequence);
  EXPECT_EQ(after.map, (std::vector<uint32_t>{20, 21, 22}));
}

TEST_F(LbmTest, AmssFsBlocksStopAtTheTargetSize) {
  ctx.partition = &amss_fs;
  // The image ends 1000 bytes into logical 1, so the rest of that block must stay erased although
  // the caller passes a full block of data.
  ctx.target_size = B + 1000;
  ctx.blocks_needed = 2;
  auto data = pattern(7);
  ASSERT_EQ(lbm_write_block(&ctx, 1, data.data()), 1);
  const uint8_t* blk = g_flash.block_ptr(61);
  EXPECT_EQ(0, std::memcmp(blk, data.data(), 1000));
  for (uint32_t i = 1000; i < B; i++) ASSERT_EQ(blk[i], 0xFF) << i;
}

TEST_F(LbmTest, AnotherPartitionStartsFreshAndWipesTheBackup) {
  ASSERT_EQ(lbm_write_backup(&ctx, 0, pattern(30).data()), 1);
  ASSERT_EQ(lbm_write_block(&ctx, 0, pattern(0).data()), 1);
  // Copies the sizes and changes only the partition, so the partition alone must trigger the fresh
  // start.
  PortContext other = ctx;
  other.partition = &boot;
  std::vector<uint8_t> buf(B);
  ASSERT_EQ(lbm_read_backup(&other, buf.data(), 0, B), 1);
  EXPECT_EQ(buf, std::vector<uint8_t>(B, 0xFF));
  Md md;
  ASSERT_TRUE(newest_md(&md));
  // Only the backup was read for "boot", so its map is still empty.
  EXPECT_EQ(md.count, 0u);
  // The same holds on a later power-up: a copy for "amss" is not resumed for "boot".
  reboot();
  ASSERT_EQ(lbm_write_block(&other, 0, pattern(1).data()), 1);
  ASSERT_TRUE(newest_md(&md));
  EXPECT_EQ(md.map, (std::vector<uint32_t>{40}));
}

TEST_F(LbmTest, ResumeTakesTheStepsSizesNotTheSavedOnes) {
  ctx.blocks_needed = 2;
  ASSERT_EQ(lbm_write_block(&ctx, 0, pattern(0).data()), 1);
  reboot();
  ctx.blocks_needed = 5;
  // Opening resumes the copy saved with 2 blocks needed, while ctx now says 5; the later
  // relocation shows which value was used.
  ASSERT_EQ(lbm_open(&ctx), 1);
  // A relocation needs blocks_needed + 1 mapped blocks: with the stale 2 it
  // would shift only 3 and lose logical 3 and 4 of the larger image.
  for (uint32_t k = 1; k < 5; k++) ASSERT_EQ(lbm_write_block(&ctx, k, pattern(k).data()), 1);
  g_flash.fail_program.insert(21);
  ASSERT_EQ(lbm_write_block(&ctx, 1, pattern(41).data()), 1);
  // With 21 marked bad, the five blocks are read from 20, 22, 23, 24 and 25.
  auto img = logical_image(amss, 5);
  EXPECT_EQ(0, std::memcmp(img.data() + 1 * B, pattern(41).data(), B));
  for (uint32_t k = 2; k < 5; k++) EXPECT_EQ(0, std::memcmp(img.data() + k * B, pattern(k).data(), B)) << k;
}

TEST_F(LbmTest, FreshStartOutranksACopyThatSurvivedTheWipe) {
  ASSERT_EQ(lbm_write_block(&ctx, 0, pattern(0).data()), 1);
  Md old;
  ASSERT_TRUE(newest_md(&old));
  // A stale copy for "amss" beyond the first blocks, as a failed erase leaves it.
  std::vector<uint8_t> stale(g_flash.block_ptr(0), g_flash.block_ptr(0) + B);
  // Picks the copy whose sequence number, at byte 24, is the newest one, so the stale copy is the
  // strongest rival the old partition can offer.
  for (uint32_t b = 0; b < 2; b++)
    if (std::memcmp(g_flash.block_ptr(b) + 24, &old.sequence, 4) == 0)
      stale.assign(g_flash.block_ptr(b), g_flash.block_ptr(b) + B);
  PortContext other = ctx;
  other.partition = &boot;
  reboot();
  ASSERT_EQ(lbm_open(&other), 1);
  // Put back by a direct copy after the wipe, into a block the manager still searches. It is valid
  // in itself, so only a higher sequence number lets the "boot" copy win.
  std::memcpy(g_flash.block_ptr(5), stale.data(), B);
  reboot();
  ASSERT_EQ(lbm_write_block(&other, 0, pattern(9).data()), 1);
  Md md;
  ASSERT_TRUE(newest_md(&md));
  EXPECT_EQ(md.map, (std::vector<uint32_t>{40}));
  EXPECT_GT(md.sequence, old.sequence);
}

// Every program and erase of a sequence of block and backup writes is cut in
// turn; the caller then redoes the sequence from the start, as the engine
// does on resume. The image and the slots must end as written.
TEST_F(LbmTest, PowerCutAtEveryOperationRecovers) {
  ctx.blocks_needed = 3;
  struct Write {
    bool backup;
    uint32_t index;
    uint32_t seed;
  };
  // The order covers a map that grows past an unwritten block (2 before 1), a slot written twice
  // (50, then 52) and a block beyond the three needed. Logical k ends with seed k + 1.
  const std::vector<Write> seq = {{true, 0, 50}, {false, 0, 1}, {false, 2, 3}, {true, 1, 51},
                                  {false, 1, 2}, {true, 0, 52}, {false, 3, 4}};
  std::vector<std::vector<uint8_t>> datas;
  for (const auto& w : seq) datas.push_back(pattern(w.seed));
  // No allocation inside run(): a cut leaves it by longjmp.
  auto run = [&](bool check) {
    for (size_t i = 0; i < seq.size(); i++) {
      const auto& w = seq[i];
      const uint8_t* data = datas[i].data();
      const int32_t r = w.backup ? lbm_write_backup(&ctx, w.index, data)
                                 : lbm_write_block(&ctx, w.index, data);
      // Results are checked only in runs that are meant to finish; the run to be cut never gets to
      // its end.
      if (check) {
        ASSERT_EQ(r, 1);
      }
    }
  };
  run(true);
  // SetUp set the count to zero, so this is the exact number of operations the sequence takes and
  // the range of cut points to try.
  const uint64_t total = g_flash.ops;
  ASSERT_GT(total, 100u);
  uint64_t covered = 0;
  for (uint64_t cut = 1; cut <= total; cut++) {
    SetUp();
    // SetUp puts the default of 4 back; the sequence must run with the same value as the counted
    // run, or the operation numbers would not match.
    ctx.blocks_needed = 3;
    std::jmp_buf jump;
    g_flash.cut_jump = &jump;
    g_flash.cut_at = cut;
    // cut is not changed between setjmp and the jump, so it still holds its value afterwards.
    if (setjmp(jump) == 0) {
      run(false);
      FAIL() << "cut " << cut << " not reached";
    }
    g_flash.cut_at = 0;
    reboot();
    // Recovery itself must succeed at each cut point, including those before the first metadata
    // copy is complete.
    ASSERT_EQ(lbm_open(&ctx), 1) << "cut " << cut;
    // Starts again from the first write, so slot 0 goes back to seed 50 before it ends at 52, and
    // blocks finished before the cut are written a second time.
    run(true);
    auto img = logical_image(amss, 4);
    for (uint32_t k = 0; k < 4; k++)
      ASSERT_EQ(0, std::memcmp(img.data() + k * B, pattern(k + 1).data(), B)) << "cut " << cut << " block " << k;
    std::vector<uint8_t> buf(B);
    ASSERT_EQ(lbm_read_backup(&ctx, buf.data(), 0, B), 1);
    ASSERT_EQ(buf, pattern(52)) << "cut " << cut;
    ASSERT_EQ(lbm_read_backup(&ctx, buf.data(), 1, B), 1);
    ASSERT_EQ(buf, pattern(51)) << "cut " << cut;
    covered++;
  }
  EXPECT_EQ(covered, total);
}

}  // namespace
