// Tables read from the streams: CodeRegion lists, fix-up table sizes, and
// address translation: the stable pair sort, list N, reading the lists and
// per-sector correction positions from streams 4 and 5 (with counts that
// the streams cannot hold), and the callbacks with their corrections.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/platform/le_bytes.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "engine/image/fixups.h"
#include "engine/image/region_lists.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/translation.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "tests/engine_image/engine_ram.h"
#include "tools/dp_builder/lzma_alone.h"

bool operator==(const TranslationPair& a, const TranslationPair& b) { return a.old == b.old && a.shift == b.shift; }

using image_test::alloc;
using image_test::g_delta;
using image_test::read_delta;

namespace {

class StreamTables : public testing::Test {
 protected:
  void SetUp() override {
    image_test::reset_engine_ram();
    map_ = alloc<SectorMapDesc>(sizeof(SectorMapDesc));
    map_->newCount = map_->orderCount = 3;
    wdxG.sectorMap = map_;
    records_ = alloc<SectorRecord>(4 * sizeof(SectorRecord));
    wdxG.sectorRecords = records_;
    order_ = alloc<uint16_t>(8);
    order_[0] = 2;
    order_[1] = 0;
    order_[2] = 1;
    wdxG.order = order_;
    t_ = alloc<TranslationState>(sizeof(TranslationState));
  }
  // Raw streams 4 and 5 of a section (the others empty).
  void open(const std::vector<uint8_t>& s4, const std::vector<uint8_t>& s5) { open_all({{}, {}, {}, {}, s4, s5}); }
  void open_all(const std::vector<std::vector<uint8_t>>& raw, uint8_t codec = 0) {
    wdxG.callbacks.readDelta = read_delta;
    g_delta.clear();
    head_.assign(1 + 4 * 6, 0);
    head_[0] = codec;
    std::vector<std::vector<uint8_t>> streams = raw;
    streams.resize(6);
    for (size_t i = 0; i < streams.size(); i++) {
      if (codec) streams[i] = dp_builder::lzma_alone_encode(streams[i], 6, 1 << 16);
      put_le32(head_.data() + 1 + 4 * i, static_cast<uint32_t>(streams[i].size()));
      g_delta.insert(g_delta.end(), streams[i].begin(), streams[i].end());
    }
    wdxG.streamHead = head_.data();
    ASSERT_EQ(stream_section_open(), 0u);
  }
  std::vector<TranslationPair> list(uint32_t addr, uint32_t count) const {
    const TranslationPair* p = ram_ptr<const TranslationPair>(addr);
    return std::vector<TranslationPair>(p, p + count);
  }
  SectorMapDesc* map_ = nullptr;
  SectorRecord* records_ = nullptr;
  uint16_t* order_ = nullptr;
  TranslationState* t_ = nullptr;
  std::vector<uint8_t> head_;
};


TEST_F(StreamTables, SortIsStableAndFloorFindsTheGoverningPair) {
  // Shifts tag the input order of equal keys.
  std::vector<TranslationPair> a = {{9, 0}, {3, 1}, {3, 2}, {7, 3}, {0, 4}, {3, 5}, {9, 6}};
  std::vector<TranslationPair> scratch(a.size());
  pair_sort(a.data(), scratch.data(), static_cast<uint32_t>(a.size()));
  const std::vector<TranslationPair> want = {{0, 4}, {3, 1}, {3, 2}, {3, 5}, {7, 3}, {9, 0}, {9, 6}};
  EXPECT_EQ(a, want);
  EXPECT_EQ(pair_floor(a.data(), 6, 7), 3);
  EXPECT_EQ(pair_floor(a.data(), 7, 7), 4);
  EXPECT_EQ(pair_floor(a.data(), 0xFFFFFFFF, 7), 6);
  const TranslationPair one[] = {{5, 0}};
  EXPECT_EQ(pair_floor(one, 4, 1), -1);
  EXPECT_EQ(pair_floor(one, 4, 0), -1);
}

TEST_F(StreamTables, ListsAndSectorPositions) {
  // n = 3: one pair {0x10, +0x20}; k = 3 order positions.
  open({0x10, 0x40}, {3, 0, 0, 0, /*k*/ 3, /*w6*/ 1, 3, /*w7*/ 10, 20, /*first w7*/ 30, /*corrections*/ 5, 2, 14, 9});
  ASSERT_EQ(read_translation_tables(t_), 0u);
  EXPECT_EQ(list(t_->listA, t_->countA),
            (std::vector<TranslationPair>{{0, 0}, {0x10, 0x20}, {PAIR_CLOSE, 0}}));
  // The running sums plus the stream 5 offset behind the countdowns (9).
  EXPECT_EQ(records_[0].w[6], 10u);
  EXPECT_EQ(records_[0].w[7], 10u);
  EXPECT_EQ(records_[1].w[6], 13u);
  EXPECT_EQ(records_[1].w[7], 20u);
  EXPECT_EQ(records_[3].w[6], 13u);
  // The first sector in update order: its corrections follow its countdown.
  EXPECT_EQ(records_[2].w[6], 10u);
  EXPECT_EQ(records_[2].w[7], 30u);
  EXPECT_EQ(t_->tablesEnd, 13u);
  EXPECT_EQ(wdxG.memStreams[4], 0u);  // stream 4 released

  // 30 references by the pairs, then a correction of -3, one more by the
  // pairs, then +7.
  const uint32_t saved[2] = {records_[2].w[6], records_[2].w[7]};
  translation_seek(t_, saved);
  for (int i = 0; i < 30; i++) ASSERT_EQ(translate_one_list(t_, 0, 0x100), 0x120u) << i;
  EXPECT_EQ(translate_one_list(t_, 0, 0x100), 0x100u - 3);
  EXPECT_EQ(translate_one_list(t_, 0, 0x8), 0x8u);  // below the pair
  uint32_t again[2];
  translation_save(t_, again);
  EXPECT_EQ(translate_one_list(t_, 0, 0x100), 0x107u);
  translation_seek(t_, again);
  EXPECT_EQ(translate_one_list(t_, 0, 0x100), 0x107u);
  EXPECT_EQ(wdxG.error, 0u);
  translation_seek(t_, saved);
  translation_finish(t_);
  EXPECT_EQ(stream_pos(&wdxG.streams[5]), 13u);
}

// LZMA streams: stream 4's size, which bounds the pair counts, comes from
// its header before the stream is opened.
TEST_F(StreamTables, ListsFromLzmaStreams) {
  for (uint8_t codec : {0x01, 0x81}) {
    SCOPED_TRACE(int(codec));
    SetUp();
    open_all({{}, {}, {}, {}, {0x10, 0x40, 0x08, 0x03}, {4, 0, 0, 0, 1, 0}}, codec);
    ASSERT_EQ(read_translation_tables(t_), 0u);
    EXPECT_EQ(list(t_->listA, t_->countA),
              (std::vector<TranslationPair>{{0, 0}, {0x10, 0x20}, {0x18, 0x1E}, {PAIR_CLOSE, 0}}));
  }
}

TEST_F(StreamTables, PairCountsZeroOneAndTwo) {
  struct Case {
    uint8_t n;
    uint32_t count;  // 0: no lists
  } cases[] = {{0, 2}, {1, 0}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.n});
    SetUp();
    open({}, {c.n, 0, 0, 0, 1, 0});
    ASSERT_EQ(read_translation_tables(t_), 0u);
    EXPECT_EQ(t_->countA, c.count);
    if (c.count) {
      EXPECT_EQ(list(t_->listA, 2), (std::vector<TranslationPair>{{0, 0}, {PAIR_CLOSE, 0}}));
    }
  }
}

TEST_F(StreamTables, CountsThatTheStreamsCannotHoldAreRefused) {
  struct Case {
    const char* name;
    uint32_t flags2;
    std::vector<uint8_t> s4, s5;
  } cases[] = {
      {"pair count beyond stream 4", 0, {1, 2}, {0, 0, 0, 0x40, 0}},
      {"pair count one beyond stream 4", 0, {1, 2}, {4, 0, 0, 0, 0}},
      {"list B count beyond stream 4", F2_TWO_LISTS, {1, 2}, {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"more order positions than the map", 0, {}, {2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"stream 5 too short", 0, {}, {2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    wdxG.flags2 = c.flags2;
    open(c.s4, c.s5);
    const uint32_t low = mal_state.curr_start;
    EXPECT_EQ(read_translation_tables(t_), ENGINE_ERR_CORRUPT_DATA);
    if (c.s4.size() == 2) {
      EXPECT_EQ(mal_state.curr_start, low + STREAM_BUFFER_SIZE);  // stream 5's buffer, no list
    }
  }
}

TEST_F(StreamTables, ShiftedPairsAndTheReversePass) {
  // List A: {0x100, +0x400} and {0x200, 0}; list N sorts them by new position.
  wdxG.flags2 = F2_TWO_LISTS;
  // Stream 4: list A's two pairs, then list B's one pair {0x500, -0x10}.
  open({0x80, 0x80, 0x10, 0x7F, 0x10, 0x80},
       {4, 0, 0, 0, 1, 0, 0, 0, /*k*/ 1, /*first w7*/ 0xFF, 0xF0, 0xFF});
  ASSERT_EQ(read_translation_tables(t_), 0u);
  EXPECT_EQ(list(t_->listA, 4),
            (std::vector<TranslationPair>{{0, 0}, {0x80, 0x40}, {0x90, 0}, {PAIR_CLOSE, 0}}));
  EXPECT_EQ(list(t_->listB, 2), (std::vector<TranslationPair>{{0x10, 0x40}, {PAIR_CLOSE, 0}}));
  EXPECT_EQ(t_->countB, 1u);
  // {0x80, +0x40} lands at 0xC0, behind {0x90, 0}.
  EXPECT_EQ(list(t_->listN, 4),
            (std::vector<TranslationPair>{{0, 0}, {0x90, 0}, {0xC0, 0x40}, {PAIR_CLOSE, 0}}));
  EXPECT_EQ(t_->kept, F2_TWO_LISTS);
  t_->countdown = 100;
  // New 0xC8 came from old 0x88 by list N; list B takes off 0x40 more.
  EXPECT_EQ(translate_reverse(t_, 0, 0xC8), 0x48u);
  EXPECT_EQ(translate_reverse(t_, 0, 0x95), 0x55u);
  EXPECT_EQ(translate_reverse(t_, 0, 0x8), 0x8u);
}

bool same(const CodeRegion& a, const CodeRegion& b) {
  return a.start == b.start && a.end == b.end && a.value == b.value && a.groupBase == b.groupBase;
}

TEST_F(StreamTables, RegionListsTwoLevelAndFlat) {
  // List 1: two groups (the middle one empty), mode 0 with one value run of
  // three records carried over into the second group; list 2 two-level, G = 0.
  // Then, with flags2 bit 2: list 3 flat-grouped (base 0), so lists 4 and 5 flat.
  wdxG.flags2 = F2_TWO_LISTS;
  const std::vector<uint8_t> s1 = {
      3, 0, 2, 0, 1, /*mode*/ 0,
      /*group 0*/ 0x10, 0, 0, 0, /*value run*/ 0x00, 0x10, 0, 0, 3, 0, 0, 0, 4, 8, 2, 4,
      /*group 2*/ 0x10, 0, 0, 0, 0, 6,
      /*list 2*/ 0, 0, 0,
      /*list 3*/ 1, 0, 1, 1, 0, 0, 0, 0, 0x40, 0x10, 7, 0, 0, 0,
      /*list 4*/ 1, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
      /*list 5*/ 0,
      /*next*/ 0xAB};
  open_all({{}, s1});
  ASSERT_EQ(stream_open(1), 0u);
  CodeRegionLists l;
  ASSERT_EQ(read_region_lists(&wdxG.streams[1], &l), 0u);
  ASSERT_EQ(l.list1.count, 3u);
  const CodeRegion* r = ram_ptr<const CodeRegion>(l.list1.list);
  EXPECT_TRUE(same(r[-1], {0xFFFFFFFF, 0, 0, 0xFFFFFFFF}));
  EXPECT_TRUE(same(r[0], {4, 12, 0x1000, 0x10}));
  EXPECT_TRUE(same(r[1], {14, 18, 0x1000, 0x10}));
  EXPECT_TRUE(same(r[2], {0, 6, 0x1000, 0x20}));
  EXPECT_TRUE(same(r[3], {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF}));
  EXPECT_TRUE(region_list_grouped(l.list1));
  EXPECT_EQ(l.list2.count, 0u);
  ASSERT_EQ(l.list3.count, 1u);
  EXPECT_TRUE(same(ram_ptr<const CodeRegion>(l.list3.list)[0], {0x40, 0x50, 7, 0}));
  ASSERT_EQ(l.list4.count, 1u);
  EXPECT_TRUE(same(ram_ptr<const CodeRegion>(l.list4.list)[0], {1, 2, 3, 0}));
  EXPECT_EQ(l.list5.count, 0u);
  EXPECT_EQ(stream_read_u8(&wdxG.streams[1]), 0xABu);
}

TEST_F(StreamTables, RegionCountsBeyondTheStreamAreRefused) {
  struct Case {
    const char* name;
    bool flat;
    std::vector<uint8_t> s1;
  } cases[] = {
      {"group counts", false, {0xFF, 0xFF, 1, 1}},
      {"records", false, {1, 0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
      {"flat records", true, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    open_all({{}, c.s1});
    ASSERT_EQ(stream_open(1), 0u);
    const uint32_t low = mal_state.curr_start;
    RegionWindow w;
    EXPECT_EQ(c.flat ? read_region_list_flat(&wdxG.streams[1], &w) : read_region_list(&wdxG.streams[1], &w),
              ENGINE_ERR_CORRUPT_DATA);
    EXPECT_EQ(mal_state.curr_start, low);
  }
}

TEST_F(StreamTables, FixupTableSizesBeyondStreamOneAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> s1;
    EngineError want;
  } cases[] = {
      {"whole", {3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0x20, FIXUP_ARM, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"one byte short", {3, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0x20, FIXUP_ARM, 0, 0, 0, 0, 0, 0, 0},
       ENGINE_ERR_CORRUPT_DATA},
      {"sizes that wrap in 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0},
       ENGINE_ERR_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    uint32_t* table = alloc<uint32_t>(3 * 4);
    table[0] = ram_addr(&records_[0]);
    table[1] = ram_addr(&records_[1]);
    wdxG.sectorRecordTable = table;
    open_all({{}, c.s1});
    ASSERT_EQ(stream_open(1), 0u);
    FixupState* f = alloc<FixupState>(sizeof(FixupState));
    const uint32_t high = mal_state.curr_finish;
    EXPECT_EQ(read_fixup_tables(f, &wdxG.streams[1]), c.want);
    if (c.want) {
      EXPECT_EQ(mal_state.curr_finish, high);
    } else {
      EXPECT_EQ(f->entryCount, 1u);
      EXPECT_EQ(ram_ptr<const FixupEntry>(f->entries)->start, 0x20u);
      EXPECT_EQ(records_[1].w[12], SKIP_NONE);
    }
  }
}

TEST_F(StreamTables, RegionWindowsNarrowByGroup) {
  CodeRegion* r = alloc<CodeRegion>(8 * sizeof(CodeRegion));
  const uint32_t bases[] = {0x10, 0x10, 0x20, 0x20, 0x20, 0x40};
  for (uint32_t i = 0; i < 6; i++) r[i + 1] = {i * 0x100, i * 0x100 + 0x80, i, bases[i]};
  r[7] = {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF};
  const RegionWindow list{ram_addr(r + 1), 6};
  struct Case {
    uint32_t key, first, count, boundary;
  } cases[] = {{0x5, 0, 0, 0x10}, {0x10, 0, 2, 0x20}, {0x30, 2, 3, 0x40}, {0x50, 5, 1, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    uint32_t boundary = 0;
    const RegionWindow w = region_window_find(list, c.key, &boundary);
    EXPECT_EQ(w.list, ram_addr(r + 1 + c.first));
    EXPECT_EQ(w.count, c.count);
    EXPECT_EQ(boundary, c.boundary);
  }
  uint32_t boundary = 0;
  EXPECT_EQ(region_window_find({0, 0}, 5, &boundary).list, 0u);

  // A pass over the list: the window follows the pieces' old positions.
  FixupState* f = alloc<FixupState>(sizeof(FixupState));
  f->lists.list1 = list;
  fixup_init(f, false, false);
  EXPECT_EQ(f->narrowing, 0u);
  region_window_update(f, 0x1025, 0x1000);  // old 0x25: group 0x20
  EXPECT_EQ(f->source.list, ram_addr(r + 3));
  EXPECT_EQ(f->source.count, 3u);
  EXPECT_EQ(f->groupBoundary, 0x40u);
  region_window_update(f, 0x1045, 0x1000);  // old 0x45: group 0x40
  EXPECT_EQ(f->source.list, ram_addr(r + 6));
  // Ungrouped lists keep whole windows.
  for (uint32_t i = 0; i < 6; i++) r[i + 1].groupBase = 0;
  fixup_init(f, false, false);
  EXPECT_EQ(f->narrowing, NARROW_OFF);
  region_window_update(f, 0x1045, 0x1000);
  EXPECT_EQ(f->source.list, list.list);
  EXPECT_EQ(f->source.count, 6u);
}

TEST_F(StreamTables, CompressedImagesTakeThePointerTableOrder) {
  wdxG.compType = 1;
  uint32_t* table = alloc<uint32_t>(4 * 4);
  table[0] = ram_addr(&records_[1]);
  table[1] = ram_addr(&records_[0]);
  table[2] = ram_addr(&records_[3]);
  open({}, {2, 0, 0, 0, /*k*/ 2, /*w6*/ 4, /*w7*/ 9, /*first w7*/ 6});
  wdxG.sectorRecordTable = table;
  ASSERT_EQ(read_translation_tables(t_), 0u);
  EXPECT_EQ(records_[0].w[6], 4u + 7);
  EXPECT_EQ(records_[0].w[7], 9u);
  EXPECT_EQ(records_[3].w[6], 4u + 7);
  EXPECT_EQ(records_[1].w[6], 8u);
  EXPECT_EQ(records_[1].w[7], 6u);
  // The first record is sought at once.
  EXPECT_EQ(t_->countdown, 7u);
  EXPECT_EQ(stream_pos(&wdxG.streams[5]), 8u);

  SetUp();
  wdxG.compType = 1;
  open({}, {2, 0, 0, 0, /*k*/ 4, 0, 0, 0, 0, 0, 0});
  wdxG.sectorRecordTable = table;
  EXPECT_EQ(read_translation_tables(t_), ENGINE_ERR_CORRUPT_DATA);
}

// Two pieces with literal gaps around them: new [4, 20) from old [0, 16)
// (copy 3, diff 5, copy 8) and new [24, 36) from old [40, 52) (copy 2,
// diff 6, copy 4), in a 40-byte image.
class Skip : public StreamTables {
 protected:
  void SetUp() override {
    StreamTables::SetUp();
    std::vector<uint8_t> lit(12), dif(11);
    for (size_t i = 0; i < lit.size(); i++) lit[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < dif.size(); i++) dif[i] = static_cast<uint8_t>(0x11 * (i + 1));
    open_all({lit, dif});
    ASSERT_EQ(stream_open(0), 0u);
    ASSERT_EQ(stream_open(1), 0u);
    CopyPiece* p = alloc<CopyPiece>(3 * sizeof(CopyPiece));
    p[0] = {0, 4, 16};
    p[1] = {40, 24, 12};
    p[2] = {CLOSE_OFFSET, CLOSE_OFFSET, 0};
    map_->pieces = ram_addr(p);
    map_->pieceCount = 2;
    map_->newCount = 1;
    uint8_t* control = alloc<uint8_t>(8);
    const uint8_t runs[] = {5, 8, 2, 6, 4, 0};
    std::memcpy(control, runs, sizeof runs);
    ctx_ = wdxG.apply;
    ctx_->literal = ram_addr(&wdxG.streams[0]);
    ctx_->diff = ram_addr(&wdxG.streams[1]);
    ctx_->control = {ram_addr(control), sizeof runs, 0};
  }
  // At the image start, the first run (copy, 3) pending.
  void start(uint8_t* buf) {
    std::memset(ctx_->saved, 0, sizeof ctx_->saved);
    ctx_->saved[2] = 1u << 31;
    ctx_->saved[4] = 3;
    ctx_->outPos = 0;
    ctx_->base = ram_addr(buf);
    stream_seek(&wdxG.streams[0], 0);
    stream_seek(&wdxG.streams[1], 0);
  }
  uint8_t* old_bytes() {
    uint8_t* b = alloc<uint8_t>(40);
    for (int i = 0; i < 40; i++) b[i] = static_cast<uint8_t>(i);
    return b;
  }
  ApplyContext* ctx_ = nullptr;
};

TEST_F(Skip, SkippingToAnyPositionLeavesTheRebuildsState) {
  uint8_t* whole = old_bytes();
  start(whole);
  apply_sector(40, ctx_);
  ASSERT_EQ(wdxG.error, 0u);
  for (uint32_t x = 0; x <= 40; x++) {
    SCOPED_TRACE(x);
    uint8_t* rebuilt = old_bytes();
    start(rebuilt);
    apply_sector(x, ctx_);
    uint32_t want[6];
    std::memcpy(want, ctx_->saved, sizeof want);

    uint8_t* skipped = old_bytes();
    start(skipped);
    apply_skip(ctx_, 0, skipped + x, x);
    ASSERT_EQ(wdxG.error, 0u);
    for (int w : {0, 1, 2, 4, 5}) EXPECT_EQ(ctx_->saved[w], want[w]) << "word " << w;
    EXPECT_EQ(std::memcmp(skipped, old_bytes(), 40), 0);  // no output
    apply_sector(40, ctx_);
    EXPECT_EQ(std::memcmp(skipped + x, whole + x, 40 - x), 0);
  }
}

TEST_F(Skip, RunsLongerThanTheirPieceAreRefused) {
  uint8_t* b = old_bytes();
  start(b);
  ctx_->saved[4] = 17;  // the first piece is 16 bytes long
  apply_skip(ctx_, 0, nullptr, 30);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_CORRUPT_DATA);
}

}  // namespace
