// Code-reference fix-ups over hand-computed words: every encoding forward
// and back, the run cursor's steps, the literal-pool window, Thumb branches
// inside their piece, the BL pair split over a sector start, unaligned
// shifts, and the bounds of the fix-up tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/image/fixups.h"
#include "engine/image/image_ram.h"
#include "engine/image/translation.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "tests/engine_image/engine_ram.h"

extern uint32_t ImageByteOrder;

using image_test::alloc;

namespace {

constexpr uint32_t kBuf = 0x4000;  // the buffer holds new offsets [0, kBuf)

// Old [0x600, 0x700) moved to new [0x700, 0x800): d = 0x100.
constexpr CopyPiece kWide{0x600, 0x700, 0x100};
// Old [0x6F0, 0x730) moved to new [0x700, 0x740): d = 0x10.
constexpr CopyPiece kNear{0x6F0, 0x700, 0x40};

// Old targets from 0x800 on moved by +0x180, those below stay.
const std::vector<TranslationPair> kForward = {{0, 0}, {0x800, 0x180}, {PAIR_CLOSE, 0}};
// The same seen from the new side (list N of the reverse pass).
const std::vector<TranslationPair> kBackward = {{0, 0}, {0x980, 0x180}, {PAIR_CLOSE, 0}};

class Fixups : public testing::Test {
 protected:
  void SetUp() override {
    image_test::reset_engine_ram();
    ImageByteOrder = 1;
    map_ = alloc<SectorMapDesc>(sizeof(SectorMapDesc));  // no pieces: translation by pairs alone
    t_ = alloc<TranslationState>(sizeof(TranslationState));
    t_->map = ram_addr(map_);
    t_->countdown = 0xFFFFFFF0;
    f_ = alloc<FixupState>(sizeof(FixupState));
    f_->translation = ram_addr(t_);
    f_->skipStart = f_->skipEnd = SKIP_NONE;
    buf_ = alloc<uint8_t>(kBuf);
    std::memset(buf_, 0, kBuf);
    f_->base = ram_addr(buf_);
    piece_ = alloc<CopyPiece>(sizeof(CopyPiece));
    // Pointers: addresses 0x08000000 + offset, on both sides.
    regions_ = alloc<CodeRegion>(sizeof(CodeRegion));
    *regions_ = {0x08000000, 0x08100000, 0xF8000000, 0};
    targetRegions_ = alloc<CodeRegion>(sizeof(CodeRegion));
    *targetRegions_ = {0, 0x100000, 0xF8000000, 0};
    f_->source = {ram_addr(regions_), 1};
    f_->target = {ram_addr(targetRegions_), 1};
    runs({0xFFFE});
    set_entries({{0, FIXUP_ARM}});
  }

  void direction(bool reverse) {
    f_->reverse = reverse;
    const std::vector<TranslationPair>& l = reverse ? kBackward : kForward;
    TranslationPair* p = alloc<TranslationPair>(8 * static_cast<uint32_t>(l.size()));
    std::copy(l.begin(), l.end(), p);
    if (reverse) {
      t_->mode = TRANSLATE_REVERSE;
      t_->listN = ram_addr(p);
      t_->countN = static_cast<uint32_t>(l.size());
    } else {
      t_->mode = TRANSLATE_ONE_LIST;
      t_->listA = ram_addr(p);
      t_->countA = static_cast<uint32_t>(l.size());
    }
  }

  // Run block A: alternating run lengths, the first a fix run (u16), then
  // skip (escaped byte), ...; the cursor starts as "skip, count 0".
  void runs(const std::vector<uint32_t>& lengths) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < lengths.size(); i++) {
      if (i % 2 == 0) {
        b.push_back(static_cast<uint8_t>(lengths[i]));
        b.push_back(static_cast<uint8_t>(lengths[i] >> 8));
      } else {
        b.push_back(static_cast<uint8_t>(lengths[i]));
      }
    }
    uint8_t* block = alloc<uint8_t>(static_cast<uint32_t>(b.size()) + 4);
    std::memcpy(block, b.data(), b.size());
    f_->runA = {{ram_addr(block), static_cast<uint32_t>(b.size()), 0}, 0, 0};
  }

  void set_entries(const std::vector<std::pair<uint32_t, uint8_t>>& e) {
    FixupEntry* x = alloc<FixupEntry>(8 * static_cast<uint32_t>(e.size()));
    for (size_t i = 0; i < e.size(); i++) x[i] = {e[i].first, e[i].second, {0, 0, 0}};
    f_->entries = ram_addr(x);
    f_->entryCount = static_cast<uint32_t>(e.size());
    f_->entry = 0;
  }

  const CopyPiece* piece(const CopyPiece& c) {
    *piece_ = c;
    return piece_;
  }

  void put32(uint32_t p, uint32_t v) {
    for (int i = 0; i < 4; i++) buf_[p + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint32_t get32(uint32_t p) const {
    return buf_[p] | buf_[p + 1] << 8 | buf_[p + 2] << 16 | static_cast<uint32_t>(buf_[p + 3]) << 24;
  }
  void put16(uint32_t p, uint32_t v) {
    buf_[p] = static_cast<uint8_t>(v);
    buf_[p + 1] = static_cast<uint8_t>(v >> 8);
  }
  uint32_t get16(uint32_t p) const { return buf_[p] | buf_[p + 1] << 8; }

  SectorMapDesc* map_ = nullptr;
  TranslationState* t_ = nullptr;
  FixupState* f_ = nullptr;
  uint8_t* buf_ = nullptr;
  CopyPiece* piece_ = nullptr;
  CodeRegion* regions_ = nullptr;
  CodeRegion* targetRegions_ = nullptr;
};

// One reference: the old bytes (at pos, as they sit in the old piece) and
// the new bytes the forward pass makes of them; the reverse pass turns the
// new bytes back into the old.
struct Vector {
  const char* name;
  uint8_t kind;
  CopyPiece piece;
  uint32_t pos;
  uint32_t before;  // ARM word / pointer / offset, or the two Thumb half-words (first in the low half)
  uint32_t after;
  uint32_t width;   // 4, 2 (one half-word) or 4 with kind Thumb (a pair)
  uint32_t window;  // literal entered into the skip window, forward; SKIP_NONE none
};

const Vector kVectors[] = {
    // ARM at new 0x704 (old 0x604).
    {"BL back to an unmoved target", FIXUP_ARM, kWide, 0x704, 0xEBFFFF7D, 0xEBFFFF3D, 4, SKIP_NONE},
    {"BNE forward to a moved target", FIXUP_ARM, kWide, 0x704, 0x1A0000BD, 0x1A0000DD, 4, SKIP_NONE},
    {"BLX keeping H", FIXUP_ARM, kWide, 0x704, 0xFB0000BD, 0xFB0000DD, 4, SKIP_NONE},
    {"BLX to a word target", FIXUP_ARM, kWide, 0x704, 0xFA00027D, 0xFA00029D, 4, SKIP_NONE},
    {"BLX to a half-word target", FIXUP_ARM, kWide, 0x704, 0xFB00027D, 0xFB00029D, 4, SKIP_NONE},
    {"LDR literal +", FIXUP_ARM, kWide, 0x704, 0xE59F23F8, 0xE59F2478, 4, SKIP_NONE},
    {"LDR literal -", FIXUP_ARM, kWide, 0x704, 0xE51F1104, 0xE51F1204, 4, SKIP_NONE},
    {"LDR literal + to -", FIXUP_ARM, kWide, 0x704, 0xE59F3040, 0xE51F30C0, 4, SKIP_NONE},
    {"LDR literal into the pool range", FIXUP_ARM, kWide, 0x704, 0xE59F01F8, 0xE59F0278, 4, 0x984},
    // Thumb at new 0x702.
    {"Thumb LDR literal", FIXUP_THUMB, kWide, 0x702, 0x4880, 0x48A0, 2, 0x984},
    {"Thumb ADR", FIXUP_THUMB, kWide, 0x702, 0xA180, 0xA1A0, 2, SKIP_NONE},
    {"Thumb BNE out of its piece", FIXUP_THUMB, kNear, 0x702, 0xD140, 0xD138, 2, SKIP_NONE},
    {"Thumb B back out of its piece", FIXUP_THUMB, kNear, 0x702, 0xE7C0, 0xE7B8, 2, SKIP_NONE},
    {"Thumb BL", FIXUP_THUMB, kWide, 0x702, 0xFCFDF001, 0xFD3DF001, 4, SKIP_NONE},
    {"Thumb BLX", FIXUP_THUMB, kWide, 0x702, 0xECFDF001, 0xED3DF001, 4, SKIP_NONE},
    {"Thumb BL across a 4 KiB step", FIXUP_THUMB, kWide, 0x702, 0xFFC8F001, 0xF808F002, 4, SKIP_NONE},
    // Data.
    {"pointer to a moved address", FIXUP_POINTERS, kWide, 0x704, 0x08000900, 0x08000A80, 4, SKIP_NONE},
    {"self-relative offset", FIXUP_OFFSETS, kWide, 0x704, 0x300, 0x380, 4, SKIP_NONE},
};

TEST_F(Fixups, EveryEncodingForwardAndBack) {
  for (const bool reverse : {false, true}) {
    for (const Vector& v : kVectors) {
      SCOPED_TRACE(testing::Message() << v.name << (reverse ? " (reverse)" : " (forward)"));
      SetUp();
      direction(reverse);
      set_entries({{0, v.kind}});
      const uint32_t in = reverse ? v.after : v.before, out = reverse ? v.before : v.after;
      if (v.width == 2) put16(v.pos, in);
      else put32(v.pos, in);
      apply_fixups(f_, piece(v.piece), v.pos & ~3u, (v.pos & ~3u) + 8, true, true);
      EXPECT_EQ(wdxG.error, 0u);
      EXPECT_EQ(v.width == 2 ? get16(v.pos) : get32(v.pos), out) << std::hex << in;
      // One step was taken: the fix run of 0xFFFE + 1 has 0xFFFE left.
      if (v.kind != FIXUP_OFFSETS) {
        EXPECT_EQ(f_->runA.count, 0xFFFEu);
      }
      if (!reverse) {
        EXPECT_EQ(f_->skipStart, v.window);
      }
    }
  }
}

TEST_F(Fixups, ReverseLiteralEntersTheDecodedAddress) {
  direction(true);
  put32(0x704, 0xE59F0278);  // literal at 0x704 + 8 + 0x278
  apply_fixups(f_, piece(kWide), 0x700, 0x708, true, true);
  EXPECT_EQ(get32(0x704), 0xE59F01F8u);
  EXPECT_EQ(f_->skipStart, 0x984u);
  EXPECT_EQ(f_->skipEnd, 0x988u);
}

TEST_F(Fixups, SkipRunsLeaveCandidatesAndCountThem) {
  direction(false);
  runs({0, 1, 0xFFFE});  // fix one, skip two, fix the rest
  for (uint32_t p = 0x700; p < 0x710; p += 4) put32(p, 0xEBFFFF7D);
  apply_fixups(f_, piece(kWide), 0x700, 0x710, true, true);
  // Each BL sits 4 bytes further on, so its old imm24 reaches 0x400 + 4k;
  // the fixed ones gain the reference's move of 0x100.
  EXPECT_EQ(get32(0x700), 0xEBFFFF3Du);
  EXPECT_EQ(get32(0x704), 0xEBFFFF7Du);
  EXPECT_EQ(get32(0x708), 0xEBFFFF7Du);
  EXPECT_EQ(get32(0x70C), 0xEBFFFF3Du);
}

TEST_F(Fixups, ThumbBranchInsideItsPieceTakesNoStep) {
  direction(false);
  set_entries({{0, FIXUP_THUMB}});
  runs({0, 0xFE});         // fix one candidate, then skip
  put16(0x702, 0xE010);    // B to 0x726, inside [0x700, 0x740)
  put16(0x704, 0xE7C0);    // B to 0x688, outside
  apply_fixups(f_, piece(kNear), 0x700, 0x708, true, true);
  EXPECT_EQ(get16(0x702), 0xE010u);
  // 0x704 (old 0x6F4): old target 0x678 stays, new distance -0x8C.
  EXPECT_EQ(get16(0x704), 0xE7B8u);
}

TEST_F(Fixups, LiteralPoolIsPointersInCopyRunsAndSkippedInDiffRuns) {
  direction(false);
  *regions_ = {0xEB000000, 0xEC000000, 0x15000000, 0};  // the pool word 0xEB000900 is offset 0x900
  *targetRegions_ = {0, 0x100000, 0x15000000, 0};
  put32(0x700, 0xE59F0000);  // LDR r0, [pc]: literal at 0x708
  put32(0x704, 0xEBFFFF7D);  // BL
  put32(0x708, 0xEB000900);  // literal: a pointer that also reads as BL
  put32(0x70C, 0xE59F0010);  // LDR behind the pool
  std::vector<uint8_t> before(buf_ + 0x700, buf_ + 0x710);

  // Diff run: only literal loads step, the pool word is not decoded.
  apply_fixups(f_, nullptr, 0x700, 0x710, false, true);
  EXPECT_EQ(std::vector<uint8_t>(buf_ + 0x700, buf_ + 0x710), before);
  EXPECT_EQ(f_->runA.count, 0xFFFEu - 1);  // two steps
  EXPECT_EQ(f_->skipStart, 0x724u);    // the second load's literal is behind the stretch

  // Copy run: the pool word is a pointer (0x900 moves by 0x180).
  SetUp();
  direction(false);
  *regions_ = {0xEB000000, 0xEC000000, 0x15000000, 0};
  *targetRegions_ = {0, 0x100000, 0x15000000, 0};
  std::memcpy(buf_ + 0x700, before.data(), before.size());
  // The literals sit in the piece: old [0x600, 0x700) moves with it.
  TranslationPair* p = ram_ptr<TranslationPair>(t_->listA);
  const TranslationPair withPiece[] = {{0, 0}, {0x600, 0x100}, {0x700, 0}, {0x800, 0x180}, {PAIR_CLOSE, 0}};
  p = alloc<TranslationPair>(sizeof withPiece);
  std::memcpy(p, withPiece, sizeof withPiece);
  t_->listA = ram_addr(p);
  t_->countA = 5;
  apply_fixups(f_, piece(kWide), 0x700, 0x710, true, true);
  EXPECT_EQ(get32(0x700), 0xE59F0000u);  // literal moved with the code
  EXPECT_EQ(get32(0x704), 0xEBFFFF3Du);
  EXPECT_EQ(get32(0x708), 0xEB000A80u);  // pointer, not a branch
  EXPECT_EQ(get32(0x70C), 0xE59F0010u);
  EXPECT_EQ(f_->runA.count, 0xFFFEu - 3);  // four steps: LDR, BL, pointer, LDR
}

TEST_F(Fixups, PointersOutsideEveryRegionTakeNoStep) {
  direction(false);
  set_entries({{0, FIXUP_POINTERS}});
  runs({0, 0xFE});
  put32(0x700, 0x12345678);
  put32(0x704, 0x08000900);
  put32(0x708, 0x08000900);
  apply_fixups(f_, piece(kWide), 0x700, 0x70C, true, true);
  EXPECT_EQ(get32(0x700), 0x12345678u);
  EXPECT_EQ(get32(0x704), 0x08000A80u);  // the one fix
  EXPECT_EQ(get32(0x708), 0x08000900u);  // skipped
}

TEST_F(Fixups, DataKindsInDiffRunsAndUnalignedShiftsAreLeftAlone) {
  direction(false);
  struct Case {
    uint8_t kind;
    bool copy, aligned;
  } cases[] = {{FIXUP_POINTERS, false, true}, {FIXUP_OFFSETS, false, true}, {FIXUP_POINTERS, true, false},
               {FIXUP_ARM, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.kind});
    set_entries({{0, c.kind}});
    f_->skipStart = 0x800;
    f_->skipEnd = 0x804;
    put32(0x704, c.kind == FIXUP_ARM ? 0xEBFFFF7D : 0x08000900);
    const uint32_t before = get32(0x704);
    apply_fixups(f_, piece(kWide), 0x700, 0x708, c.copy, c.aligned);
    EXPECT_EQ(get32(0x704), before);
    if (c.kind == FIXUP_ARM) {
      EXPECT_EQ(f_->skipStart, SKIP_NONE);
    }
  }
}

TEST_F(Fixups, EntryChangeSwitchesKindAndClearsTheWindow) {
  direction(false);
  set_entries({{0, FIXUP_ARM}, {0x708, FIXUP_THUMB}});
  put32(0x704, 0xE59F01F8);  // opens the window at 0x984
  put16(0x70A, 0xE7C0);      // a Thumb B; as ARM (with 0x708) it would be no branch
  put16(0x708, 0x0000);
  apply_fixups(f_, piece(kNear), 0x700, 0x70C, true, true);
  EXPECT_EQ(f_->entry, 1u);
  EXPECT_EQ(f_->skipStart, SKIP_NONE);
  // 0x70A (old 0x6FA): target old 0x67E stays; new distance -0x8C.
  EXPECT_EQ(get16(0x70A), 0xE7B8u);
}

TEST_F(Fixups, BlPairSplitOverASectorStart) {
  direction(false);
  set_entries({{0, FIXUP_THUMB}});
  // The first half (at 0x702) ended the previous sector; the second half
  // starts this one at 0x704.
  struct Case {
    const char* name;
    uint8_t kind;
    uint32_t h2;
    uint32_t handled, after;
  } cases[] = {
      {"pair", FIXUP_THUMB, 0xFCFD, 1, 0xFD3D},
      {"not Thumb", FIXUP_ARM, 0xFCFD, 0, 0xFCFD},
      {"no second half", FIXUP_THUMB, 0x4880, 0, 0x4880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_entries({{0, c.kind}});
    f_->pending = 0xF001;
    put16(0x702, 0xAAAA);  // not this sector's: never written
    put16(0x704, c.h2);
    f_->piece = ram_addr(piece(kWide));
    EXPECT_EQ(fixup_thumb_split(f_, 0x704), c.handled);
    EXPECT_EQ(get16(0x704), c.after);
    EXPECT_EQ(get16(0x702), 0xAAAAu);
  }
}

TEST_F(Fixups, SavedStateRoundTrips) {
  set_entries({{0, FIXUP_THUMB}});
  runs({3, 5});
  run_step(&f_->runA);
  run_step(&f_->runA);
  f_->skipStart = 0x900;
  f_->skipEnd = 0x90C;
  f_->piece = ram_addr(piece(kWide));
  put16(0x7FE, 0xF012);  // the sector ends on a BL first half
  uint32_t w[16] = {};
  fixup_state_save(f_, w, 0x800);
  EXPECT_EQ(w[12], 0x900u);
  EXPECT_EQ(w[13], 0xF012000Cu);
  FixupState g = *f_;
  std::memset(&f_->runA, 0, sizeof f_->runA);
  f_->runA.block = g.runA.block;
  f_->runA.block.offset = 0;
  fixup_state_seek(f_, 0x1234, 0x800, 0, w);
  EXPECT_EQ(f_->runA.block.offset, g.runA.block.offset);
  EXPECT_EQ(f_->runA.count, g.runA.count);
  EXPECT_EQ(f_->runA.kind, g.runA.kind);
  EXPECT_EQ(f_->skipEnd, 0x90Cu);
  EXPECT_EQ(f_->pending, 0xF012u);
  EXPECT_EQ(f_->base, 0x1234u);

  // In a skip run the state is the complement of the count.
  f_->base = ram_addr(buf_);
  runs({0, 7});
  run_step(&f_->runA);
  run_step(&f_->runA);
  fixup_state_save(f_, w, 0x800);
  EXPECT_EQ(static_cast<int32_t>(w[9]), ~7);  // a skip run of 7 + 1, one taken
}

// The tables block: N starts, N kinds, run starts and states per record of
// the pointer table, run block A.
class FixupTables : public Fixups {
 protected:
  void SetUp() override {
    Fixups::SetUp();
    records_ = alloc<SectorRecord>(3 * sizeof(SectorRecord));
    std::memset(records_, 0, 3 * sizeof(SectorRecord));
    table_ = alloc<uint32_t>(4 * 4);
    for (int i = 0; i < 3; i++) table_[i] = ram_addr(&records_[i]);
    table_[3] = 0;
    wdxG.sectorRecordTable = table_;
  }
  EngineError read(const std::vector<uint8_t>& starts, const std::vector<uint8_t>& kinds,
                   const std::vector<uint8_t>& runs) {
    std::vector<uint8_t> all = starts;
    all.insert(all.end(), kinds.begin(), kinds.end());
    all.insert(all.end(), runs.begin(), runs.end());
    uint8_t* b = alloc<uint8_t>(static_cast<uint32_t>(all.size()) + 4);
    std::memcpy(b, all.data(), all.size());
    return read_fixup_block(f_, ram_addr(b), static_cast<uint32_t>(starts.size()),
                            static_cast<uint32_t>(kinds.size()), static_cast<uint32_t>(runs.size()));
  }
  SectorRecord* records_ = nullptr;
  uint32_t* table_ = nullptr;
};

TEST_F(FixupTables, ReadsEntriesRunStartsAndTheBlock) {
  const std::vector<uint8_t> runs = {0, 0, 5, 0, 2, 0, 1, 2, 0, 3, 0xAA, 0xBB, 0xCC};
  ASSERT_EQ(read({2, 0, 0x10, 0x20}, {FIXUP_ARM, FIXUP_THUMB}, runs), 0u);
  ASSERT_EQ(f_->entryCount, 2u);
  const FixupEntry* x = ram_ptr<const FixupEntry>(f_->entries);
  EXPECT_EQ(x[0].start, 0x10u);
  EXPECT_EQ(x[0].kind, FIXUP_ARM);
  EXPECT_EQ(x[1].start, 0x30u);
  EXPECT_EQ(x[1].kind, FIXUP_THUMB);
  EXPECT_EQ(records_[0].w[8], 0u);
  EXPECT_EQ(records_[1].w[8], 5u);
  EXPECT_EQ(records_[2].w[8], 7u);
  EXPECT_EQ(static_cast<int32_t>(records_[0].w[9]), -1);
  EXPECT_EQ(records_[1].w[9], 1u);
  EXPECT_EQ(records_[2].w[9], 0u);
  EXPECT_EQ(records_[1].w[12], SKIP_NONE);
  EXPECT_EQ(records_[1].w[13], 0xFFFFu);
  EXPECT_EQ(f_->runA.block.size, 3u);
  EXPECT_EQ(*ram_ptr(f_->runA.block.data), 0xAA);
}

TEST_F(FixupTables, CountsBeyondTheirBytesAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> starts, kinds, runs;
  } cases[] = {
      {"N beyond the start bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {6}, {}},
      {"N beyond the kinds", {3, 0, 1, 1, 1}, {6}, {}},
      {"run block beyond L3", {1, 0, 0}, {6}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1}},
      {"run starts beyond L3", {1, 0, 0}, {6}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(read(c.starts, c.kinds, c.runs), ENGINE_ERR_CORRUPT_DATA);
  }
}

}  // namespace
