// The fix-up candidate scan over small hand-made sections: which words are
// candidates, which take a step, and what a fix writes.
#include "tools/delta_builder/fixup_scan.h"

#include <gtest/gtest.h>

#include "tools/delta_builder/delta_internal.h"

namespace {

using namespace delta_builder;

void put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const std::vector<uint8_t>& b, uint32_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t get16(const std::vector<uint8_t>& b, uint32_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Answers every step from a list (fix when true; the last answer repeats)
// and keeps what it was offered.
class Recorder : public StepSource {
 public:
  explicit Recorder(std::vector<bool> answers) : answers_(std::move(answers)) {}
  void begin_sector(uint32_t) override {}
  bool step(const Candidate& c) override {
    seen.push_back(c);
    const size_t i = std::min(seen.size() - 1, answers_.size() - 1);
    return answers_[i];
  }
  std::vector<Candidate> seen;

 private:
  std::vector<bool> answers_;
};

// A section of 0x200 bytes: piece A {old 0, new 0, 0x40}, a literal gap of
// `gap` bytes, piece B {old 0x40, new 0x40 + gap, 0xC0} with the given runs,
// literals up to the end. `image` holds the rebuilt bytes before the fix-ups.
struct Section {
  std::vector<uint8_t> image = std::vector<uint8_t>(0x200, 0);
  std::vector<ScanPiece> walk;
  std::vector<FixupEntry> entries;
  std::vector<CodeRegion> src, dst;

  Section(uint32_t gap, std::vector<uint32_t> b_runs, uint8_t kind) {
    walk = {{0, 0, 0x40, {0x40}, true}, {0x40, 0x40 + gap, 0xC0, std::move(b_runs), false}};
    entries = {{0, kind}};
  }
  std::string scan(StepSource& steps) {
    PieceTranslation tr(walk, 0x200);
    FixupScanInput in{image.data(), 0x200, 0x100, &walk, &entries, &src, &dst, &tr};
    return run_fixup_scan(in, steps);
  }
};

TEST(FixupScan, ThumbBranchInsideItsPieceTakesNoStep) {
  Section s(0x20, {0xC0}, KIND_THUMB);
  // In piece B at new 0x60 (old 0x40): B to 0x64, inside B; then at 0x62
  // (old 0x42) B to old 0x10 in piece A, which did not move.
  put16(s.image, 0x60, 0xE000);
  put16(s.image, 0x62, 0xE7E5);
  Recorder r({true});
  ASSERT_EQ(s.scan(r), "");
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].pos, 0x62u);
  EXPECT_TRUE(r.seen[0].usable);
  EXPECT_EQ(get16(s.image, 0x60), 0xE000);
  EXPECT_EQ(get16(s.image, 0x62), 0xE7D5);  // -0x52 from 0x62
}

TEST(FixupScan, ThumbBlPairOutsideItsPiece) {
  Section s(0x20, {0xC0}, KIND_THUMB);
  // BL at new 0x70 (old 0x50) to old 0x10: 0x10 - 0x54 = -0x44.
  put16(s.image, 0x70, 0xF7FF);
  put16(s.image, 0x72, 0xFFDE);
  Recorder r({true});
  ASSERT_EQ(s.scan(r), "");
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].len, 4u);
  // New distance 0x10 - 0x74 = -0x64.
  EXPECT_EQ(get16(s.image, 0x70), 0xF7FF);
  EXPECT_EQ(get16(s.image, 0x72), 0xFFCE);
}

TEST(FixupScan, ThumbBlPairOverASectorBoundaryIsLeftWhole) {
  // Sectors of 0x100: the pair at new 0xFE (old 0xDE) to old 0x10 ends in
  // the next sector, which starts with no half-word pending.
  Section s(0x20, {0xC0}, KIND_THUMB);
  put16(s.image, 0xFE, 0xF7FF);
  put16(s.image, 0x100, 0xFF97);
  Recorder r({true});
  ASSERT_EQ(s.scan(r), "");
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(get16(s.image, 0xFE), 0xF7FF);
  EXPECT_EQ(get16(s.image, 0x100), 0xFF97);
}

// ARM: LDR r0, [pc, #0] at new 0x80 (old 0x60) names the word at 0x88,
// whose value is both an address in the old region and an ARM B.
struct PoolCase {
  const char* what;
  std::vector<uint32_t> runs;  // of piece B
  bool fix_ldr;
  size_t candidates;
  bool pool_as_pointer;
};

TEST(FixupScan, LiteralPoolWords) {
  const PoolCase cases[] = {
      {"copy run, literal load fixed: the pool word is a pointer", {0xC0}, true, 2, true},
      {"copy run, literal load skipped: the pool word reads as a branch", {0xC0}, false, 2, false},
      {"diff run: only the literal load takes a step", {0x10, 0xA0, 0x10}, false, 1, false},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.what);
    Section s(0x20, c.runs, KIND_ARM);
    s.src = {{0xEAFFFF00, 0xEB000000, 0x15000100, 0}};  // address - 0xEAFFFF00
    s.dst = {{0, 0x200, 0x15000100, 0}};
    put32(s.image, 0x80, 0xE59F0000);
    put32(s.image, 0x88, 0xEAFFFFF0);  // address of old offset 0xF0
    Recorder r({c.fix_ldr, true});
    ASSERT_EQ(s.scan(r), "");
    ASSERT_EQ(r.seen.size(), c.candidates);
    EXPECT_EQ(r.seen[0].pos, 0x80u);
    EXPECT_EQ(r.seen[0].retargets, c.runs.size() == 1);
    if (c.candidates == 2) {
      EXPECT_EQ(r.seen[1].pos, 0x88u);
      // As a pointer: old offset 0xF0 moved to 0x110. As a branch from 0x88
      // (old 0x68) to old 0x30 in piece A: -0x58.
      EXPECT_EQ(get32(s.image, 0x88), c.pool_as_pointer ? 0xEB000010u : 0xEAFFFFE8u);
    }
  }
}

TEST(FixupScan, PiecesWithoutWordAlignment) {
  for (uint32_t gap : {2u, 6u}) {
    SCOPED_TRACE(gap);
    Section s(gap, {0xC0}, KIND_ARM);
    put32(s.image, 0x40 + gap + 0x20, 0xEB000000);  // a BL somewhere in B
    Recorder r({true});
    ASSERT_EQ(s.scan(r), "");
    EXPECT_TRUE(r.seen.empty());
  }
  // An odd shift: no fix-ups for Thumb either.
  Section t(1, {0xC0}, KIND_THUMB);
  put16(t.image, 0x61, 0xE7E5);
  put16(t.image, 0x63, 0xE7E5);
  Recorder r({true});
  ASSERT_EQ(t.scan(r), "");
  EXPECT_TRUE(r.seen.empty());
}

TEST(FixupScan, OutOfRangeLiteralIsNeverFixed) {
  // LDR r0, [pc, #-0xFF8] at new 0x100 (old 0xE0 of piece B) names old
  // -0xF10, below the image: the translation is not sure. Then one whose
  // distance grows past 4095 once B moves by 0x10C0.
  Section s(0x20, {0xC0}, KIND_ARM);
  put32(s.image, 0x100, 0xE51F0FF8);
  Recorder r({true});
  std::vector<uint8_t> want = s.image;
  ASSERT_EQ(s.scan(r), "");
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_FALSE(r.seen[0].usable);
  // Even where the new image holds exactly the word a fix would write.
  put32(want, 0x100, get32(s.image, 0x100));
  EXPECT_FALSE(builder_fixes(r.seen[0], want.data()));

  Section far(0x10C0, {0xC0}, KIND_ARM);
  far.image.resize(0x1200);
  // At new 0x1100 (old 0x40): LDR r0, [pc, #-0x30] to old 0x18 in piece A.
  put32(far.image, 0x1100, 0xE51F0030);
  PieceTranslation tr(far.walk, 0x200);
  FixupScanInput in{far.image.data(), 0x1200, 0x1000, &far.walk, &far.entries, &far.src, &far.dst, &tr};
  Recorder r2({true});
  ASSERT_EQ(run_fixup_scan(in, r2), "");
  ASSERT_EQ(r2.seen.size(), 1u);
  EXPECT_FALSE(r2.seen[0].usable);  // 0x18 - 0x1108: beyond 4095
  std::vector<uint8_t> image2(0x1200, 0);
  std::copy(r2.seen[0].proposed, r2.seen[0].proposed + 4, image2.begin() + 0x1100);
  EXPECT_FALSE(builder_fixes(r2.seen[0], image2.data()));
}

TEST(FixupScan, BuilderFixesOnlyTheNewWord) {
  Candidate c{0, 8, 4, {1, 2, 3, 4}, true, true};
  std::vector<uint8_t> img(16, 0);
  EXPECT_FALSE(builder_fixes(c, img.data()));
  img[8] = 1, img[9] = 2, img[10] = 3, img[11] = 4;
  EXPECT_TRUE(builder_fixes(c, img.data()));
  c.retargets = false;  // a step that writes nothing is never marked fix
  EXPECT_FALSE(builder_fixes(c, img.data()));
}

TEST(FixupScan, PieceTranslationIsSureOnlyInsideOnePiece) {
  // A {old 0, new 0x20, 0x40}; B {old 0x20, new 0x100, 0x40} reuses old
  // 0x20..0x40 with another shift (a new group).
  std::vector<ScanPiece> walk = {{0, 0x20, 0x40, {0x40}, true}, {0x20, 0x100, 0x40, {0x40}, true}};
  PieceTranslation tr(walk, 0x100);
  struct Case {
    uint32_t x, want;
    bool sure;
  } cases[] = {{0x10, 0x30, true},   {0x20, 0x100, false}, {0x50, 0x130, true},
               {0x70, 0x150, false}, {0x100, 0x100, true}, {0xFFFFFFF0, 0xFFFFFFF0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    bool sure = true;
    EXPECT_EQ(tr.translate(c.x, &sure), c.want);
    EXPECT_EQ(sure, c.sure);
  }
}

}  // namespace
