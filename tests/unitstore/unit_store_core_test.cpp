// The store's format and core behaviour on "kv" over the NAND model, with
// blocks built by the test independently of the store.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "board/unitstore/kv_internal.h"
#include "board/unitstore/kv_port.h"
#include "board/unitstore/unit_store.h"
#include "tests/support/kv_fixture.h"
#include "tests/support/nand_fixture.h"

namespace {

// The top byte is widened to unsigned before its shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int. Bytes C1 E9 F8 3B give 0x3BF8E9C1.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Reads straight from the flash model, so it shows what is really on the chip and not the store's
// copy. The index counts from the first test block, and the last page may be partial: 5000 bytes
// are read as 2048, 2048 and 904.
std::vector<uint8_t> block_data(uint32_t index, uint32_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (uint32_t off = 0; off < bytes; off += 2048)
    nand_fixture_flash().read_data((KV_TEST_FIRST + index) * 64 + off / 2048, 1, out.data() + off,
                                   std::min<uint32_t>(2048, bytes - off));
  return out;
}

// Counts by walking the list of the open store, so it follows releases as soon as a commit makes
// them.
int in_use_blocks() {
  int n = 0;
  for (UnitStoreBlockNode* b = kv_list_first(unit_store.in_use); b; b = kv_list_next(unit_store.in_use, b)) n++;
  return n;
}

// Sequence of the block holding unit `id` in the open store, -1 when absent.
int block_sequence_of(uint32_t id) {
  // Byte 9 of the block header is the sequence. It is taken from the copy in memory, so a move
  // shows here before it is committed.
  UnitStoreBlockNode* b = nullptr;
  return kv_find_unit(id, nullptr, &b) == KV_NO_UNIT ? -1 : b->copy[9];
}

TEST(UnitStoreCore, EmptyPartitionOpensWith6AndFormatWritesOneType2Block) {
  kv_fixture_new_chip();
  kv_port_find_partition();
  UnitStoreGeometry g{};
  ASSERT_EQ(kv_port_geometry(&g), 1);
  EXPECT_EQ(g.base, 8u << 17);
  EXPECT_EQ(g.block_size, 131072u);
  EXPECT_EQ(g.block_count, 8);
  const UnitStoreCallbacks cb = {kv_port_read, kv_port_write, kv_port_erase, kv_port_is_bad, kv_port_alloc, kv_port_free};
  ASSERT_EQ(kv_configure(&cb, g.base, g.block_size, g.block_count), KV_OK);
  // A failed open still leaves the mode set. That is why the second open is busy and a new
  // configure is refused, yet format works from this state.
  EXPECT_EQ(kv_open(2, 3), KV_ERR_NOT_OPEN);
  EXPECT_EQ(kv_open(2, 3), KV_ERR_BUSY) << "the mode stays set";
  EXPECT_EQ(kv_configure(&cb, g.base, g.block_size, g.block_count), KV_ERR_CONFIG);
  ASSERT_EQ(kv_format(2), KV_OK);
  int written = 0;
  // Format may pick any block, so all are searched for the magic. The header then holds the
  // checksum at 4, the type at 8, the sequence at 9, the area at 10 and the pages beyond the first
  // at 11. The checksum covers bytes 8 to 2047, leaving out the magic and itself.
  for (uint32_t i = 0; i < KV_TEST_BLOCKS; i++) {
    auto b = block_data(i, 2048);
    if (le32(b.data()) != 0x3BF8E9C1) continue;
    written++;
    EXPECT_EQ(b[8], 2);
    EXPECT_EQ(b[9], 0);
    EXPECT_EQ(b[10], 2);
    EXPECT_EQ(b[11], 0);
    EXPECT_EQ(le32(b.data() + 4), adler32(1, b.data() + 8, 2040));
    EXPECT_TRUE(nand_fixture_flash().page_erased((KV_TEST_FIRST + i) * 64 + 1)) << "one page only";
  }
  EXPECT_EQ(written, 1);
  kv_close();
}

TEST(UnitStoreCore, UnitsRoundTripAcrossBoots) {
  kv_fixture_new_chip();
  ASSERT_EQ(kv_fixture_format(), 0);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  std::map<uint32_t, std::vector<uint8_t>> want;
  // The sizes sit around the edges: an empty unit, lengths on both sides of a 4-byte word and of a
  // 2048-byte page, and one that spans many pages. Ids run from 1000, so 1003 is the unit of 4
  // bytes.
  const uint32_t sizes[] = {0, 1, 3, 4, 5, 100, 2047, 2048, 3000, 20000};
  uint32_t id = 1000;
  for (uint32_t s : sizes) want[id++] = kv_bytes(s, s);
  for (auto& [k, v] : want) ASSERT_EQ(unit_store_write(k, v.data(), v.size()), 1);
  std::vector<uint32_t> ids;
  for (auto& [k, v] : want) ids.push_back(k);
  EXPECT_EQ(kv_read_all(ids), want) << "read back before the commit";
  ASSERT_EQ(unit_store_commit(), 1);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(kv_read_all(ids), want);
  for (auto& [k, v] : want) EXPECT_EQ(unit_store_size(k), v.size());
  ASSERT_EQ(kv_delete(1003), KV_OK);
  EXPECT_EQ(kv_delete(1003), KV_ERR_NO_UNIT);
  // kv_delete works below the session, so the flag is set by hand; without it unit_store_commit
  // would see nothing to write and answer 0.
  unit_store_session.dirty = 1;
  ASSERT_EQ(unit_store_commit(), 1);
  want.erase(1003);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(kv_read_all(ids), want);
}

// A: X and a filler that leave no room for a bigger X; B: room.
void two_blocks(uint32_t filler) {
  // With a filler of 130000 the first block uses 12 + 16 + 100 + 16 + 130000 = 130144 of its
  // 131072 bytes. The 928 left cannot take unit 7 grown from 100 to 2000 bytes. A filler of 1000
  // leaves plenty of room.
  kv_fixture_new_chip();
  kv_put_block(0, kv_build_block(2, 0, 2, 63, {{7, kv_bytes(100, 1)}, {8, kv_bytes(filler, 2)}}));
  kv_put_block(1, kv_build_block(2, 1, 2, 0, {{9, kv_bytes(10, 3)}}));
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
}

TEST(UnitStoreCore, SameSizeStaysOtherSizeMovesToTheFirstBlockWithRoom) {
  two_blocks(130000);
  const auto same = kv_bytes(100, 9);
  ASSERT_EQ(unit_store_write(7, same.data(), 100), 1);
  EXPECT_EQ(block_sequence_of(7), 0);
  // An offset equal to the block header size means unit 7 is still the first unit, so the write
  // replaced its bytes without moving it behind the filler.
  UnitStoreBlockNode* a = nullptr;
  EXPECT_EQ(kv_find_unit(7, nullptr, &a), KV_BLOCK_HEADER_SIZE) << "in place, first unit still";
  const auto bigger = kv_bytes(2000, 10);
  ASSERT_EQ(unit_store_write(7, bigger.data(), bigger.size()), 1);
  EXPECT_EQ(block_sequence_of(7), 1);
  ASSERT_EQ(unit_store_commit(), 1);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(block_sequence_of(7), 1);
  EXPECT_EQ(kv_read_all({7}).at(7), bigger);
  EXPECT_EQ(block_sequence_of(8), 0);
}

TEST(UnitStoreCore, Type2CopyGrowsByWholePages) {
  kv_fixture_new_chip();
  // The block header of 12, the unit header of 16 and 4068 bytes of data fill two pages exactly.
  // The next unit, however small, therefore needs a third page: byte 11 goes from 1 to 2 and the
  // used size from 4096 to 6144.
  kv_put_block(0, kv_build_block(2, 0, 2, 1, {{1, kv_bytes(4096 - 28, 1)}}));
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  UnitStoreBlockNode* b = kv_list_first(unit_store.in_use);
  EXPECT_EQ(kv_node_used(b), 4096u);
  ASSERT_EQ(unit_store_write(2, "abc", 3), 1);
  EXPECT_EQ(b->copy[11], 2);
  EXPECT_EQ(kv_node_used(b), 6144u);
}

TEST(UnitStoreCore, ReadWithAWrongLengthCopiesNothing) {
  two_blocks(1000);
  // The fill pattern shows that a refused read leaves the whole buffer alone, whether the length
  // asked for is one byte short or one byte long.
  std::vector<uint8_t> buf(100, 0xAB);
  EXPECT_EQ(kv_read(7, buf.data(), 99), KV_ERR_ARGUMENT);
  EXPECT_EQ(kv_read(7, buf.data(), 101), KV_ERR_ARGUMENT);
  EXPECT_EQ(buf, std::vector<uint8_t>(100, 0xAB));
  EXPECT_EQ(kv_read(12345, buf.data(), 100), KV_ERR_NO_UNIT);
}

TEST(UnitStoreCore, EmptyBlocksAreReleasedButNeverTheLast) {
  two_blocks(1000);
  ASSERT_EQ(in_use_blocks(), 2);
  // Unit 9 is alone in its block, so this delete empties it and the commit lets the block go.
  // Deleting 7 and 8 empties the other one too, but that one has to stay, because open fails when
  // the area has no block.
  ASSERT_EQ(kv_delete(9), KV_OK);
  unit_store_session.dirty = 1;
  ASSERT_EQ(unit_store_commit(), 1);
  EXPECT_EQ(in_use_blocks(), 1);
  ASSERT_EQ(kv_delete(7), KV_OK);
  ASSERT_EQ(kv_delete(8), KV_OK);
  unit_store_session.dirty = 1;
  ASSERT_EQ(unit_store_commit(), 1);
  EXPECT_EQ(in_use_blocks(), 1);
  kv_fixture_boot();
  EXPECT_EQ(unit_store_open(), 1) << "the empty last block keeps the store";
}

TEST(UnitStoreCore, OtherAreasSurviveFormatAndCommits) {
  kv_fixture_new_chip();
  const auto other = kv_build_block(2, 0, 5, 1, {{1, kv_bytes(3000, 4)}});
  kv_put_block(3, other);
  // Taken after the foreign block is in place, so any later erase of it shows as a difference.
  const uint32_t erases = nand_fixture_flash().erase_count(KV_TEST_FIRST + 3);
  ASSERT_EQ(kv_fixture_format(), 0);
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  // The units grow from 5000 to 62000 bytes, 670000 in all, which needs at least six of the seven
  // blocks that area 5 leaves. The store is thus short of space and would soon take the foreign
  // block if it counted it as free.
  for (uint32_t i = 0; i < 20; i++) {
    const auto v = kv_bytes(5000 + i * 3000, i);
    ASSERT_EQ(unit_store_write(i, v.data(), v.size()), 1);
    ASSERT_EQ(unit_store_commit(), 1);
  }
  EXPECT_EQ(block_data(3, other.size()), other);
  EXPECT_EQ(nand_fixture_flash().erase_count(KV_TEST_FIRST + 3), erases);
  uint8_t type = 0;
  EXPECT_EQ(kv_area_format_type(&type, 5), KV_OK);
  EXPECT_EQ(type, 2);
}

TEST(UnitStoreCore, SameSequenceTwiceKeepsTheFirstInFlashOrder) {
  kv_fixture_new_chip();
  kv_put_block(1, kv_build_block(2, 0, 2, 0, {{1, kv_bytes(10, 1)}}));
  // Unit 2 exists only in this losing block, so it disappears with it: the two blocks are not
  // merged. Open itself erases the loser, as no commit runs here.
  kv_put_block(4, kv_build_block(2, 0, 2, 0, {{1, kv_bytes(10, 2)}, {2, kv_bytes(5, 3)}}));
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(in_use_blocks(), 1);
  EXPECT_EQ(kv_read_all({1, 2}), (std::map<uint32_t, std::vector<uint8_t>>{{1, kv_bytes(10, 1)}}));
  EXPECT_TRUE(nand_fixture_flash().page_erased((KV_TEST_FIRST + 4) * 64));
}

TEST(UnitStoreCore, UnitInTwoBlocksStaysInTheLater) {
  kv_fixture_new_chip();
  kv_put_block(1, kv_build_block(2, 0, 2, 0, {{1, kv_bytes(10, 1)}, {2, kv_bytes(7, 2)}}));
  // This copy of unit 1 has another size and content, so the read shows which block won. Unit 2
  // has to survive the removal of unit 1 from the block they share.
  kv_put_block(2, kv_build_block(2, 1, 2, 0, {{1, kv_bytes(30, 3)}}));
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(kv_read_all({1, 2}),
            (std::map<uint32_t, std::vector<uint8_t>>{{1, kv_bytes(30, 3)}, {2, kv_bytes(7, 2)}}));
  kv_fixture_boot();
  ASSERT_EQ(unit_store_open(), 1);
  EXPECT_EQ(block_sequence_of(1), 1);
  EXPECT_EQ(block_sequence_of(2), 0) << "the earlier block was rewritten without unit 1";
}

TEST(UnitStoreCore, CursorWalksEveryUnitInReadOnlyMode) {
  two_blocks(1000);
  // The session opened by two_blocks has to be closed first, since an open on an open store is
  // busy.
  kv_close();
  ASSERT_EQ(kv_open(2, KV_MODE_READ), KV_OK);
  std::vector<uint32_t> seen;
  uint8_t buf[1000];
  uint32_t id = 0, size = 0;
  do {
    ASSERT_EQ(kv_current_size(&size), KV_OK);
    // A buffer that is too small is refused without moving the cursor, so the read below still
    // gets the same unit. Unit 9 is exactly 10 bytes and would fit, hence the condition.
    if (size > 10) {
      EXPECT_EQ(kv_read_current(&id, buf, 10), KV_ERR_ARGUMENT);
    }
    ASSERT_EQ(kv_read_current(&id, buf, sizeof buf), KV_OK);
    seen.push_back(id);
  } while (kv_next_unit() == KV_OK);
  EXPECT_EQ(seen, (std::vector<uint32_t>{7, 8, 9}));
  // Once kv_next_unit has run off the end there is no current unit; the following call goes back
  // to the first.
  EXPECT_EQ(kv_read_current(&id, buf, sizeof buf), KV_ERR_NO_UNIT);
  EXPECT_EQ(kv_next_unit(), KV_OK) << "starts again";
  EXPECT_EQ(kv_write(1, "x", 1), KV_ERR_MODE);
  kv_close();
  ASSERT_EQ(kv_open(2, 3), KV_OK);
  EXPECT_EQ(kv_next_unit(), KV_ERR_MODE);
  // An open store is reported before the mode is looked at: mode 6 is busy here and a wrong
  // argument after the close.
  EXPECT_EQ(kv_open(2, 6), KV_ERR_BUSY);
  kv_close();
  EXPECT_EQ(kv_open(2, 6), KV_ERR_ARGUMENT);
  EXPECT_EQ(kv_open(2, 0), KV_ERR_ARGUMENT);
}

}  // namespace
