// Compressed sections: the StateRecord list, the block cache of old blocks
// and the restore of saved decompressor states from a backup buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/platform/le_bytes.h"
#include "engine/image/block_cache.h"
#include "engine/image/comp_restore.h"
#include "engine/image/comp_tables.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/state_records.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/engine_ram.h"

namespace {

struct Rec {
  int32_t id;
  std::vector<uint8_t> data;
  bool operator==(const Rec& o) const { return id == o.id && data == o.data; }
};

std::vector<Rec> records(const uint8_t* list) {
  std::vector<Rec> out;
  for (const uint8_t* r = list; static_cast<int16_t>(get_le16(r)) != STATE_REC_END;) {
    const uint32_t n = get_le32(r + 2);
    out.push_back({static_cast<int16_t>(get_le16(r)), std::vector<uint8_t>(r + 6, r + 6 + n)});
    r += 6 + n;
  }
  return out;
}

std::vector<uint8_t> bytes(uint32_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

class StateList : public testing::Test {
 protected:
  void SetUp() override {
    image_test::reset_engine_ram();
    wdxG.sectorSz = 16;
    list_ = image_test::alloc<uint8_t>(4096);
    put_le16(list_, 0xFFFF);
  }
  uint32_t store(int32_t k, const std::vector<uint8_t>& d, int split) {
    std::memcpy(list_ + 2048, d.data(), d.size());
    return state_rec_store(list_, k, list_ + 2048, static_cast<uint32_t>(d.size()), split);
  }
  uint8_t* list_ = nullptr;
};

TEST_F(StateList, PiecesAndTheirIds) {
  // Without split: pieces of at most sectorSz from id k on.
  EXPECT_EQ(store(3, bytes(40, 0), 0), 40u + 3 * 6);
  // Split with a remainder: the remainder first under -3 - k.
  EXPECT_EQ(store(7, bytes(20, 100), 1), 20u + 2 * 6);
  // Split of a multiple of sectorSz: full pieces from k - 1, no negative id.
  EXPECT_EQ(store(10, bytes(32, 200), 1), 32u + 2 * 6);
  const std::vector<Rec> want = {
      {3, bytes(16, 0)},    {4, bytes(16, 16)},  {5, bytes(8, 32)},    {-10, bytes(4, 100)},
      {7, bytes(16, 104)},  {9, bytes(16, 200)}, {10, bytes(16, 216)},
  };
  EXPECT_EQ(records(list_), want);
  EXPECT_EQ(state_rec_length(list_), 40u + 20 + 32 + 7 * 6 + 2);
}

TEST_F(StateList, DataRightBehindTheListIsMovedIntact) {
  store(1, bytes(10, 0), 0);
  // The data start right behind the closing id: every piece moves up.
  const uint32_t len = state_rec_length(list_);
  uint8_t* data = list_ + len;
  const std::vector<uint8_t> d = bytes(50, 60);
  std::memcpy(data, d.data(), d.size());
  EXPECT_EQ(state_rec_store(list_, 20, data, 50, 0), 50u + 4 * 6);
  const std::vector<Rec> want = {{1, bytes(10, 0)}, {20, bytes(16, 60)}, {21, bytes(16, 76)},
                                 {22, bytes(16, 92)}, {23, bytes(2, 108)}};
  EXPECT_EQ(records(list_), want);
}

TEST_F(StateList, FindConsumesTheFirstAndStoreReusesRoom) {
  store(1, bytes(16, 0), 0);
  store(2, bytes(4, 50), 0);
  store(1, bytes(3, 90), 0);
  uint32_t n = 0;
  uint8_t* got = state_rec_find(list_, 1, &n);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(got[0], 0u);
  // The second record with id 1 is still there.
  got = state_rec_find(list_, 1, &n);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(got[0], 90u);
  EXPECT_EQ(state_rec_find(list_, 1, nullptr), nullptr);
  // The consumed run of 22 bytes (16 + 6) takes a piece of at most 10.
  EXPECT_EQ(store(5, bytes(11, 0), 0), 11u + 6);  // too large: appended
  EXPECT_EQ(store(6, bytes(10, 30), 0), 0u);      // exactly R - 12: reused
  const std::vector<Rec> r = records(list_);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[0], (Rec{6, bytes(10, 30)}));
  EXPECT_EQ(r[1], (Rec{STATE_REC_CONSUMED, {}}));  // a consumed record of length 0
  EXPECT_EQ(r[2], (Rec{2, bytes(4, 50)}));
}

class Cache : public testing::Test {
 protected:
  void SetUp() override {
    image_test::reset_engine_ram();
    wdxG.sectorSz = 4096;
    wdxG.cacheBlockSize = 1024;
    ASSERT_EQ(block_cache_init(), 0u);
    for (auto& s : BlockCache) ASSERT_NE(s.buffer, nullptr);
    EXPECT_EQ(BlockCache[1].buffer, BlockCache[0].buffer + 1024);
  }
};

TEST_F(Cache, ClaimsHitsAndTheOldestRun) {
  uint32_t hit = 9;
  EXPECT_EQ(block_cache_claim(0x100, 0, &hit), 0);
  EXPECT_EQ(hit, 1u);
  EXPECT_EQ(block_cache_claim(0x100, 5 * 1024 + 1, &hit), -1);
  for (const auto& s : BlockCache) EXPECT_EQ(s.key, 0u);
  // Every stamp 0: the first start is taken.
  EXPECT_EQ(block_cache_claim(0x100, 2048, &hit), 0);
  EXPECT_EQ(hit, 0u);
  EXPECT_EQ(block_cache_claim(0x100, 2000, &hit), 0);
  EXPECT_EQ(hit, 1u);
  EXPECT_EQ(block_cache_claim(0x200, 1024, &hit), 2);
  EXPECT_EQ(hit, 0u);
  EXPECT_EQ(block_cache_claim(0x300, 2048, &hit), 3);
  // All slots taken: the run whose first slot is oldest (slot 0) goes.
  EXPECT_EQ(block_cache_claim(0x400, 100, &hit), 0);
  EXPECT_EQ(hit, 0u);
  EXPECT_EQ(block_cache_claim(0x200, 1, &hit), 2);
  EXPECT_EQ(hit, 1u);
  // A five-slot block can only start at slot 0 and covers all buffers.
  EXPECT_EQ(block_cache_claim(0x500, 5 * 1024, &hit), 0);
  EXPECT_EQ(hit, 0u);
}

TEST_F(Cache, InvalidateClearsTheRunOnly) {
  uint32_t hit = 0;
  ASSERT_EQ(block_cache_claim(0x100, 1024, &hit), 0);
  ASSERT_EQ(block_cache_claim(0x200, 3 * 1024, &hit), 1);
  ASSERT_EQ(block_cache_claim(0x300, 1024, &hit), 4);
  block_cache_invalidate(2);  // the middle of the 0x200 run: it and slot 3
  EXPECT_EQ(BlockCache[1].key, 0x200u);
  EXPECT_EQ(BlockCache[2].key, 0u);
  EXPECT_EQ(BlockCache[3].key, 0u);
  EXPECT_EQ(BlockCache[4].key, 0x300u);
  block_cache_invalidate(4);
  EXPECT_EQ(BlockCache[4].key, 0u);
  block_cache_invalidate(-1);
  EXPECT_EQ(BlockCache[0].key, 0x100u);
  EXPECT_EQ(BlockCache[1].key, 0x200u);
}

// Backup buffer 1 holds serialised states from offset 8.
class Restore : public testing::Test {
 protected:
  void SetUp() override {
    image_test::reset_engine_ram();
    wdxG.sectorSz = 64;
    wdxG.numBuffers = 2;
    slots_ = image_test::alloc<SlotRecord>(4 * sizeof(SlotRecord));
    slots_[0] = {0, 0, 0, 0, 0};
    slots_[1] = {4, 0, 0, 0, 0};
    slots_[2] = {0, 0, 0xFFFF, 0, 8};
    slots_[3] = {4, 0, 0, 0, 0};
    cursors_ = image_test::alloc<uint32_t>(8);
    cursors_[0] = ram_addr(&slots_[0]);
    cursors_[1] = ram_addr(&slots_[2]);
    wdxG.slotCursors = cursors_;
    d_.sectorCount = 4;
    d_.pending = ram_addr(image_test::alloc<uint32_t>(4 * 5));
    d_.stateFlags = ram_addr(image_test::alloc<uint8_t>(8));
    std::memset(comp_state_flags(&d_), 1, 4);
    const uint32_t store = ram_addr(image_test::alloc<uint8_t>(64));
    d_.storeCursor = store;
    d_.storeEnd = store + 24;
    buf_.assign(64, 0xEE);
  }
  void put(uint32_t at, const std::vector<uint8_t>& v) { std::memcpy(buf_.data() + at, v.data(), v.size()); }
  EngineError restore() { return comp_restore_buffer(1, &d_, 64, buf_.data()); }

  SlotRecord* slots_ = nullptr;
  uint32_t* cursors_ = nullptr;
  CompImageDesc d_{};
  std::vector<uint8_t> buf_;
};

TEST_F(Restore, StatesUpToTheClose) {
  // Sector 2: L 1 {5}, W 0; sector 3: L 0, W 2 {6, 7}; then the close.
  put(8, {2, 0, 1, 0, 5, 0, 0, 3, 0, 0, 0, 2, 0, 6, 7, 0xFF, 0xFF});
  ASSERT_EQ(restore(), 0u);
  const uint8_t* f = comp_state_flags(&d_);
  EXPECT_EQ(std::vector<uint8_t>(f, f + 4), (std::vector<uint8_t>{1, 1, 0, 0}));
  const uint32_t* p = comp_pending(&d_);
  EXPECT_EQ(std::vector<uint8_t>(ram_ptr(p[2]), ram_ptr(p[2]) + 5), (std::vector<uint8_t>{1, 0, 5, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(ram_ptr(p[3]), ram_ptr(p[3]) + 6), (std::vector<uint8_t>{0, 0, 2, 0, 6, 7}));
  EXPECT_EQ(d_.storeCursor, p[2] + 11);
  EXPECT_EQ(slots_[2].used, 64u + 23 + 2);
}

TEST_F(Restore, StopsAtABadSectorOrTheBufferEnd) {
  // A sector above sectorCount ends the list.
  put(8, {1, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0});
  ASSERT_EQ(restore(), 0u);
  EXPECT_EQ(comp_state_flags(&d_)[1], 0u);
  EXPECT_EQ(d_.storeCursor, comp_pending(&d_)[1] + 4);
  // A state whose window runs past the buffer's end is not taken.
  SetUp();
  put(56, {1, 0, 0, 0, 0x20, 0, 1, 2});
  ASSERT_EQ(comp_restore_buffer(1, &d_, 64, buf_.data()), 0u);
  slots_[2].used = 56;
  ASSERT_EQ(restore(), 0u);
  EXPECT_EQ(comp_pending(&d_)[1], 0u);
  EXPECT_EQ(comp_state_flags(&d_)[1], 1u);
  // A list that fills the buffer to its end without a close.
  SetUp();
  slots_[2].used = 56;
  put(56, {1, 0, 0, 0, 2, 0, 1, 2});
  ASSERT_EQ(restore(), 0u);
  EXPECT_EQ(comp_state_flags(&d_)[1], 0u);
  EXPECT_EQ(slots_[2].used, 64u + 64 + 2);
}

TEST_F(Restore, StatesThatPassTheStoreAreRefused) {
  put(8, {1, 0, 20, 0});
  put(12, std::vector<uint8_t>(20, 1));
  put(32, {2, 0});
  EXPECT_EQ(restore(), ENGINE_ERR_CORRUPT_DATA);
  // A record that is not a state area is left alone.
  SetUp();
  cursors_[1] = ram_addr(&slots_[0]);
  put(0, {1, 0, 0, 0, 0, 0, 0xFF, 0xFF});
  slots_[0].used = 0;
  EXPECT_EQ(comp_restore_buffer(1, &d_, 64, buf_.data()), 0u);
  EXPECT_EQ(comp_state_flags(&d_)[1], 1u);
}

}  // namespace
