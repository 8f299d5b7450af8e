// The unit store core's recovery paths over a flash that fails the way NAND
// does: an old copy that will not erase, a write that stops half way, reads
// that fail, memory that runs out during open, and format and write-through
// moves over blocks in use.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "board/unitstore/kv_internal.h"
#include "board/unitstore/unit_store_core.h"
#include "tests/support/kv_fixture.h"
#include "tests/unitstore_recovery/kv_callback_flash.h"

namespace {

constexpr uint8_t AREA = 2;
constexpr uint8_t READ_BUFFERED = KV_MODE_READ | KV_MODE_BUFFERED;
constexpr uint8_t READ_THROUGH = KV_MODE_READ | KV_MODE_WRITE_THROUGH;

using Bytes = std::vector<uint8_t>;

Bytes bytes(size_t n, uint32_t seed) { return kv_bytes(n, seed); }

// A type 2 block of as many 2048-byte pages as its units need.
void put(uint32_t index, uint8_t sequence, const std::vector<KvTestUnit>& units, uint8_t area = AREA) {
  size_t end = KV_BLOCK_HEADER_SIZE;
  for (const KvTestUnit& u : units) end += KV_UNIT_HEADER_SIZE + ((u.data.size() + 3) & ~size_t(3));
  kv_flash.put(index, kv_build_block(2, sequence, area, static_cast<uint8_t>((end - 1) / KV_PAGE_SIZE), units));
}

// The unit's value in the open store, empty when absent.
Bytes value(uint32_t id) {
  uint32_t size = 0;
  if (kv_unit_find_size(id, &size) != KV_OK) return {};
  Bytes v(size);
  EXPECT_EQ(kv_read(id, v.data(), size), KV_OK);
  return v;
}

Bytes block_bytes(uint32_t index) {
  return {kv_flash.block(index), kv_flash.block(index) + kv_flash.block_size};
}

class UnitStoreRecovery : public ::testing::Test {
 protected:
  void SetUp() override { kv_flash.reset(); }
  void TearDown() override {
    kv_close();
    EXPECT_EQ(kv_flash.live_allocations, 0) << "the store leaked memory";
  }
  void boot(uint8_t mode) {
    ASSERT_EQ(kv_flash_boot(), KV_OK);
    ASSERT_EQ(kv_open(AREA, mode), KV_OK);
  }
};

// Write-through updates walk block A's live copy above its old place, whose
// erase then fails: the live copy is moved to a free block in front of the
// stuck one, so the next open (which keeps the first of two same-sequence
// copies in flash order) reads the new value.
//   flash: 0 E{1}  1 B{2}  2 A{3}  3..5 free
//   write 2 -> B at 3, spare 1;  delete 1 -> E at 1, released: free 4,5,1
//   write 2 -> B at 0, spare 3;  write 3 -> A at 3, 2 stuck -> A moved to 1
void walk_a_above_its_old_place() {
  put(0, 0, {{1, bytes(40, 1)}});
  put(1, 1, {{2, bytes(40, 2)}});
  put(2, 2, {{3, bytes(40, 3)}});
}

// On the open store: unit 2 rewritten twice around a delete of unit 1, then
// block 2 set to refuse its erase.
void rewrite_two_and_stick_block_two() {
  ASSERT_EQ(kv_write(2, bytes(40, 20).data(), 40), KV_OK);
  ASSERT_EQ(kv_delete(1), KV_OK);
  ASSERT_EQ(kv_write(2, bytes(40, 21).data(), 40), KV_OK);
  kv_flash.stuck_erase = {2};
}

TEST_F(UnitStoreRecovery, LiveCopyMovesInFrontOfAStuckOldCopy) {
  walk_a_above_its_old_place();
  const Bytes stuck_before = block_bytes(2);
  boot(READ_THROUGH);
  ASSERT_NO_FATAL_FAILURE(rewrite_two_and_stick_block_two());
  const Bytes x = bytes(40, 30);
  ASSERT_EQ(kv_write(3, x.data(), 40), KV_OK);
  EXPECT_EQ(block_bytes(2), stuck_before) << "the stuck block keeps the old copy";
  EXPECT_EQ(kv_flash.block(1)[9], 2) << "A's sequence, in front of the stuck copy";
  EXPECT_TRUE(kv_flash.erased_block(3)) << "the place A left behind is the spare again";

  for (int b = 0; b < 2; b++) {
    SCOPED_TRACE(b);
    boot(READ_BUFFERED);
    EXPECT_EQ(value(3), x);
    EXPECT_EQ(value(2), bytes(40, 21));
    EXPECT_EQ(value(1), Bytes{});
  }
}

// The move's own write fails half way: the front block is erased again (no
// torn copy left there) and the store goes on with the live copy behind.
TEST_F(UnitStoreRecovery, FailedMoveInFrontLeavesTheFrontBlockErased) {
  walk_a_above_its_old_place();
  boot(READ_THROUGH);
  ASSERT_NO_FATAL_FAILURE(rewrite_two_and_stick_block_two());
  kv_flash.failing_write = {1};
  const Bytes x = bytes(40, 30);
  ASSERT_EQ(kv_write(3, x.data(), 40), KV_OK);
  EXPECT_TRUE(kv_flash.erased_block(1));
  EXPECT_EQ(kv_flash.block(3)[9], 2) << "A stays live at 3";
  EXPECT_EQ(value(3), x);
  const Bytes y = bytes(40, 40);
  ASSERT_EQ(kv_write(3, y.data(), 40), KV_OK) << "the store still commits";
  EXPECT_EQ(value(3), y);
}

// Every allocation that open makes fails in turn: open answers 3, frees all
// it took and leaves the store closed and the flash untouched; the next open
// with memory reads every unit.
TEST_F(UnitStoreRecovery, OpenOutOfMemoryAtEachAllocationFailsCleanly) {
  put(0, 0, {{1, bytes(40, 1)}});
  put(1, 1, {{2, bytes(40, 2)}});
  put(3, 0, {{9, bytes(40, 9)}}, 5);  // another area's block
  const Bytes flash_before = kv_flash.bytes;
  int failures = 0;
  for (int64_t k = 0;; k++) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 50);
    ASSERT_EQ(kv_flash_boot(), KV_OK);
    kv_flash.allocs = 0;
    kv_flash.fail_alloc_from = k;
    const UnitStoreStatus s = kv_open(AREA, READ_BUFFERED);
    kv_flash.fail_alloc_from = -1;
    if (s == KV_OK) break;
    failures++;
    EXPECT_EQ(s, KV_ERR_NO_MEMORY);
    EXPECT_EQ(unit_store.open_mode, 0) << "a failed open leaves the store closed";
    EXPECT_EQ(kv_flash.live_allocations, 0);
    EXPECT_EQ(kv_flash.bytes, flash_before);
  }
  EXPECT_GE(failures, 3 + 6 + 2) << "three list heads, a node per block, a copy per block of the area";
  EXPECT_EQ(value(1), bytes(40, 1));
  EXPECT_EQ(value(2), bytes(40, 2));
}

// A block of another area whose units cannot be read is left alone: it is
// neither free nor held, so no commit ever erases or writes it.
TEST_F(UnitStoreRecovery, UnreadableBlockOfAnotherAreaIsNeverTaken) {
  put(0, 0, {{9, bytes(100, 9)}}, 7);
  put(1, 0, {{1, bytes(40, 1)}});
  kv_flash.header_only = {0};
  const Bytes other = block_bytes(0);
  boot(READ_BUFFERED);
  for (uint32_t i = 0; i < 12; i++) {
    ASSERT_EQ(kv_write(1, bytes(40 + 4 * (i % 2), i).data(), 40 + 4 * (i % 2)), KV_OK);
    ASSERT_EQ(kv_commit(), KV_OK) << i;
  }
  EXPECT_EQ(block_bytes(0), other);
  for (uint32_t b : kv_flash.erased) EXPECT_NE(b, 0u);
  for (uint32_t b : kv_flash.written) EXPECT_NE(b, 0u);
  boot(READ_BUFFERED);
  EXPECT_EQ(value(1), bytes(44, 11));
}

// A unit in two blocks (a cut between writing its new block and removing it
// from the old one) with no block free to rewrite the old one: open answers
// 8 and changes nothing; with a free block the next open resolves it.
TEST_F(UnitStoreRecovery, OpenThatCannotResolveADuplicateFailsAndKeepsTheFlash) {
  kv_flash.reset(2);
  put(0, 0, {{5, bytes(40, 1)}, {6, bytes(40, 6)}});
  put(1, 1, {{5, bytes(60, 2)}});
  const Bytes flash_before = kv_flash.bytes;
  ASSERT_EQ(kv_flash_boot(), KV_OK);
  EXPECT_EQ(kv_open(AREA, READ_BUFFERED), KV_ERR_FLASH);
  EXPECT_EQ(unit_store.open_mode, 0);
  EXPECT_EQ(kv_flash.live_allocations, 0);
  EXPECT_EQ(kv_flash.bytes, flash_before);

  kv_flash.blocks = 3;
  kv_flash.bytes.resize(3 * kv_flash.block_size, 0xFF);
  boot(READ_BUFFERED);
  EXPECT_EQ(value(5), bytes(60, 2)) << "the later block's copy stays";
  EXPECT_EQ(value(6), bytes(40, 6));
  boot(READ_BUFFERED);
  EXPECT_EQ(value(5), bytes(60, 2));
}

// Format with blocks in use and a spare: every block of the area is erased
// but the one new empty block, other areas stay, and the next open finds an
// empty store of the new type that keeps what is written to it.
TEST_F(UnitStoreRecovery, FormatOverBlocksInUse) {
  put(0, 0, {{1, bytes(40, 1)}});
  put(1, 1, {{2, bytes(40, 2)}});
  put(2, 0, {{9, bytes(40, 9)}}, 5);
  const Bytes other = block_bytes(2);
  boot(READ_BUFFERED);
  ASSERT_EQ(kv_write(1, bytes(80, 3).data(), 80), KV_OK);
  ASSERT_EQ(kv_commit(), KV_OK);  // leaves a spare
  ASSERT_NE(unit_store.spare, UNIT_STORE_NO_ADDRESS);
  ASSERT_EQ(kv_format(2), KV_OK);
  EXPECT_EQ(value(1), Bytes{});
  EXPECT_EQ(value(2), Bytes{});
  EXPECT_EQ(block_bytes(2), other);
  int area_blocks = 0;
  for (uint32_t i = 0; i < kv_flash.blocks; i++)
    if (i != 2 && kv_flash.block(i)[0] == 0xC1) area_blocks++;
  EXPECT_EQ(area_blocks, 1);

  boot(READ_BUFFERED);
  EXPECT_EQ(unit_store.format_type, 2);
  EXPECT_EQ(value(1), Bytes{});
  EXPECT_EQ(value(2), Bytes{});
  ASSERT_EQ(kv_write(4, bytes(10, 4).data(), 10), KV_OK);
  ASSERT_EQ(kv_commit(), KV_OK);
  boot(READ_BUFFERED);
  EXPECT_EQ(value(4), bytes(10, 4));
}

// A block in use that will not erase would bring its units back at the next
// open (and outrank the new block): format answers 8 and the store is shut,
// instead of reporting an empty store that loses what is written next. A
// free block that will not erase is only kept out of use.
TEST_F(UnitStoreRecovery, FormatFailsWhenABlockInUseWillNotErase) {
  for (bool in_use : {true, false}) {
    SCOPED_TRACE(in_use ? "a block in use is stuck" : "a free block is stuck");
    kv_flash.reset();
    put(0, 0, {{1, bytes(40, 1)}});
    put(1, 1, {{2, bytes(40, 2)}});
    put(4, 7, {{3, bytes(40, 3)}}, 9);  // another area's: never erased
    kv_flash.stuck_erase = {in_use ? 1u : 3u};
    boot(READ_BUFFERED);
    if (in_use) {
      EXPECT_EQ(kv_format(2), KV_ERR_FLASH);
      EXPECT_EQ(kv_write(4, bytes(10, 4).data(), 10), KV_ERR_NOT_OPEN);
      boot(READ_BUFFERED);
      EXPECT_EQ(value(2), bytes(40, 2)) << "the format did not happen";
      EXPECT_EQ(value(1), Bytes{}) << "the erased block is gone";
    } else {
      ASSERT_EQ(kv_format(2), KV_OK);
      ASSERT_EQ(kv_write(4, bytes(10, 4).data(), 10), KV_OK);
      ASSERT_EQ(kv_commit(), KV_OK);
      boot(READ_BUFFERED);
      EXPECT_EQ(value(4), bytes(10, 4));
      EXPECT_EQ(value(1), Bytes{});
      EXPECT_EQ(value(2), Bytes{});
    }
    kv_close();
  }
}

// An old copy held since a commit could not erase it (a valid block of the
// area) is erased by the format too; while it still will not erase, the
// format answers 8 instead of leaving it to come back at the next open.
TEST_F(UnitStoreRecovery, FormatErasesAHeldOldCopyOrFails) {
  for (bool still_stuck : {true, false}) {
    SCOPED_TRACE(still_stuck ? "the held copy still will not erase" : "the held copy erases now");
    kv_close();
    kv_flash.reset();
    walk_a_above_its_old_place();
    boot(READ_THROUGH);
    ASSERT_NO_FATAL_FAILURE(rewrite_two_and_stick_block_two());
    ASSERT_EQ(kv_write(3, bytes(40, 30).data(), 40), KV_OK);  // block 2 now held
    if (!still_stuck) kv_flash.stuck_erase.clear();
    if (still_stuck) {
      EXPECT_EQ(kv_format(2), KV_ERR_FLASH);
      continue;
    }
    ASSERT_EQ(kv_format(2), KV_OK);
    EXPECT_TRUE(kv_flash.erased_block(2));
    ASSERT_EQ(kv_write(4, bytes(10, 4).data(), 10), KV_OK);
    boot(READ_BUFFERED);
    EXPECT_EQ(value(4), bytes(10, 4));
    EXPECT_EQ(value(3), Bytes{}) << "the held copy's unit came back";
  }
}

// Write-through moves: a unit that no longer fits its block goes to another
// one, written before the block it left, so flash holds it throughout; when
// the block that would take it cannot be written, the write fails and the
// old value stays where it was.
TEST_F(UnitStoreRecovery, WriteThroughMoveWritesTheTakingBlockFirst) {
  put(0, 0, {{1, bytes(5000, 1)}, {2, bytes(100, 2)}});
  boot(READ_THROUGH);
  const Bytes grown = bytes(4000, 3);
  ASSERT_EQ(kv_write(2, grown.data(), static_cast<uint32_t>(grown.size())), KV_OK);
  UnitStoreBlockNode* to = nullptr;
  UnitStoreBlockNode* from = nullptr;
  ASSERT_NE(kv_find_unit(2, nullptr, &to), KV_NO_UNIT);
  ASSERT_NE(kv_find_unit(1, nullptr, &from), KV_NO_UNIT);
  ASSERT_NE(to, from) << "unit 2 moved";
  ASSERT_EQ(kv_flash.written.size(), 2u);
  EXPECT_EQ(kv_flash.written[0], to->address / kv_flash.block_size) << "the block that took the unit first";
  EXPECT_EQ(kv_flash.written[1], from->address / kv_flash.block_size);

  // Unit 3 lands beside unit 1; grown, it fits only beside unit 2.
  const Bytes third = bytes(3000, 4);
  ASSERT_EQ(kv_write(3, third.data(), static_cast<uint32_t>(third.size())), KV_OK);
  ASSERT_NE(kv_find_unit(3, nullptr, &to), KV_NO_UNIT);
  ASSERT_EQ(to, from);
  boot(READ_THROUGH);
  EXPECT_EQ(value(1), bytes(5000, 1));
  EXPECT_EQ(value(2), grown);
  EXPECT_EQ(value(3), third);

  for (uint32_t i = 0; i < kv_flash.blocks; i++) kv_flash.failing_write.insert(i);
  const Bytes third_grown = bytes(3200, 5);
  EXPECT_EQ(kv_write(3, third_grown.data(), static_cast<uint32_t>(third_grown.size())), KV_ERR_FLASH);
  EXPECT_EQ(value(3), third);
  EXPECT_EQ(value(2), grown);
  kv_flash.failing_write.clear();
  boot(READ_THROUGH);
  EXPECT_EQ(value(1), bytes(5000, 1));
  EXPECT_EQ(value(2), grown);
  EXPECT_EQ(value(3), third);
}

// A write-through delete reaches flash at once; a block it empties is
// released, and its place serves as a spare again.
TEST_F(UnitStoreRecovery, WriteThroughDeleteReleasesTheEmptiedBlock) {
  put(0, 0, {{1, bytes(40, 1)}});
  put(1, 1, {{2, bytes(40, 2)}});
  boot(READ_THROUGH);
  ASSERT_EQ(kv_delete(2), KV_OK);
  EXPECT_EQ(kv_delete(2), KV_ERR_NO_UNIT);
  int area_blocks = 0;
  for (uint32_t i = 0; i < kv_flash.blocks; i++)
    if (kv_flash.block(i)[0] == 0xC1) area_blocks++;
  EXPECT_EQ(area_blocks, 1) << "the emptied block is erased";
  boot(READ_BUFFERED);
  EXPECT_EQ(value(2), Bytes{});
  EXPECT_EQ(value(1), bytes(40, 1));
}

}  // namespace
