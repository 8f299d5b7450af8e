// Hand-computed vectors of the code-reference encodings, forward and reverse.
#include "tools/delta_builder/fixup_codec.h"

#include <gtest/gtest.h>

namespace {

using namespace delta_builder;

Translate shift_by(int32_t s) {
  return [s](uint32_t, uint32_t x) { return x + static_cast<uint32_t>(s); };
}

struct ArmCase {
  const char* what;
  uint32_t word, pos, d;
  int32_t shift;  // the translation: target + shift
  bool reverse;
  uint32_t want;
  bool in_range;
  uint32_t literal;  // LDR literal only
};

TEST(FixupCodec, ArmForms) {
  const ArmCase cases[] = {
      // B at new 0x1000 from old 0xFC0: old target 0xFC0 + 0x48, moved by 0x100.
      {"B forward", 0xEA000010, 0x1000, 0x40, 0x100, false, 0xEA000040, true, 0},
      {"B reverse", 0xEA000040, 0x1000, 0x40, -0x100, true, 0xEA000010, true, 0},
      {"BEQ (condition 0)", 0x0A000000, 0x100, 0, 0x100, false, 0x0A000040, true, 0},
      {"BL backwards forward", 0xEBFFFFFE, 0x2000, 0, 0x100, false, 0xEB00003E, true, 0},
      {"BL reverse to negative", 0xEB00003E, 0x2000, 0, -0x100, true, 0xEBFFFFFE, true, 0},
      // BLX to a Thumb target 2 bytes off a word: H set.
      {"BLX forward sets H", 0xFA000010, 0x1000, 0, 0x102, false, 0xFB000050, true, 0},
      {"BLX reverse clears H", 0xFB000050, 0x1000, 0, -0x102, true, 0xFA000010, true, 0},
      {"B beyond 32 MB", 0xEA000000, 0, 0, 1 << 25, false, 0xEA800000, false, 0},
      {"BLX to an odd target", 0xFA000000, 0, 0, 1, false, 0xFA000000, false, 0},
      // LDR r0, [pc, #16] at new 0x1000 from old 0xFE0: literal old 0xFF8.
      {"LDR + forward", 0xE59F0010, 0x1000, 0x20, 0x30, false, 0xE59F0020, true, 0x1028},
      {"LDR - to + forward", 0xE51F0008, 0x1000, 0, 0x100, false, 0xE59F00F8, true, 0x1100},
      {"LDR + to - forward", 0xE59F0010, 0x1000, 0, -0x100, false, 0xE51F00F0, true, 0xF18},
      {"LDR - to + reverse", 0xE51F00F0, 0x1000, 0, 0x100, true, 0xE59F0010, true, 0xF18},
      {"LDR keeps low imm bits", 0xE59F1011, 0x1000, 0, 0x10, false, 0xE59F1021, true, 0x1028},
      {"LDR beyond 4095", 0xE59F0000, 0x1000, 0, 0x1000, false, 0xE59F1000, false, 0x2008},
  };
  for (const ArmCase& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t lit = 0;
    ArmWord r = retarget_arm(c.word, c.pos, c.d, c.reverse, shift_by(c.shift), &lit);
    EXPECT_EQ(r.word, c.want);
    EXPECT_EQ(r.in_range, c.in_range);
    if (arm_form(c.word) == RefForm::ARM_LDR_LIT) {
      EXPECT_EQ(lit, c.literal);
    }
  }
}

struct ThumbCase {
  const char* what;
  uint16_t half;
  uint32_t pos, d;
  int32_t shift;
  bool reverse;
  uint16_t want;
  bool in_range;
  uint32_t literal;
};

TEST(FixupCodec, ThumbForms) {
  const ThumbCase cases[] = {
      // LDR r0, [pc, #8] at new 0x1002 from old 0xFF2: literal old 0xFFC.
      {"LDR literal forward", 0x4802, 0x1002, 0x10, 0x20, false, 0x4806, true, 0x101C},
      {"LDR literal reverse", 0x4806, 0x1002, 0x10, -0x20, true, 0x4802, true, 0x101C},
      // Shift 0x12: the literal follows the piece to a half-word address.
      {"LDR literal misaligned", 0x4802, 0x1000, 0x12, 0x12, false, 0x4801, false, 0x100A},
      {"LDR literal behind", 0x4800, 0x1000, 0, -8, false, 0x48FE, false, 0xFFC},
      {"ADR forward", 0xA101, 0x2000, 0, 0x40, false, 0xA111, true, 0},
      {"ADR reverse", 0xA111, 0x2000, 0, -0x40, true, 0xA101, true, 0},
      {"B<cond> forward", 0xD0FE, 0x3000, 8, 0x10, false, 0xD002, true, 0},
      {"B<cond> reverse", 0xD002, 0x3000, 8, -0x10, true, 0xD0FE, true, 0},
      {"B<cond> beyond 256", 0xD0FE, 0x3000, 8, 0x200, false, 0xD0FA, false, 0},
      {"B forward", 0xE7FE, 0x4000, 0, 0x400, false, 0xE1FE, true, 0},
      {"B reverse", 0xE1FE, 0x4000, 0, -0x400, true, 0xE7FE, true, 0},
      {"B beyond 2 KB", 0xE000, 0x4000, 0, 0x800, false, 0xE400, false, 0},
  };
  for (const ThumbCase& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t lit = 0;
    ThumbHalf r = retarget_thumb(c.half, c.pos, c.d, c.reverse, shift_by(c.shift), &lit);
    EXPECT_EQ(r.half, c.want);
    EXPECT_EQ(r.in_range, c.in_range);
    if (thumb_form(c.half) == RefForm::T_LDR_LIT) {
      EXPECT_EQ(lit, c.literal);
    }
  }
}

TEST(FixupCodec, ThumbBlPair) {
  struct Case {
    const char* what;
    uint16_t h1, h2;
    uint32_t pos, d;
    int32_t shift;
    bool reverse;
    uint16_t w1, w2;
    bool in_range;
  };
  const Case cases[] = {
      // BL at new 0x5000 from old 0x4F00 to old 0x4F04, moved by 0x12340.
      {"BL forward", 0xF000, 0xF800, 0x5000, 0x100, 0x12340, false, 0xF012, 0xF920, true},
      {"BL reverse", 0xF012, 0xF920, 0x5000, 0x100, -0x12340, true, 0xF000, 0xF800, true},
      {"BLX keeps its second half's form", 0xF000, 0xE800, 0x5000, 0x100, 0x12340, false, 0xF012, 0xE920, true},
      {"BL backwards", 0xF000, 0xF800, 0x5000, 0, -0x1008, false, 0xF7FE, 0xFFFC, true},
      {"BL beyond 4 MB", 0xF000, 0xF800, 0, 0, 1 << 22, false, 0xF400, 0xF800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThumbPair r = retarget_thumb_bl(c.h1, c.h2, c.pos, c.d, c.reverse, shift_by(c.shift));
    EXPECT_EQ(r.h1, c.w1);
    EXPECT_EQ(r.h2, c.w2);
    EXPECT_EQ(r.in_range, c.in_range);
  }
}

TEST(FixupCodec, FormsAreRecognisedByTheirMasks) {
  EXPECT_EQ(arm_form(0xE59F0010), RefForm::ARM_LDR_LIT);
  EXPECT_EQ(arm_form(0xE5DF0010), RefForm::NONE);  // LDRB literal
  EXPECT_EQ(arm_form(0xE59E0010), RefForm::NONE);  // base not PC
  EXPECT_EQ(arm_form(0x1AFFFFFE), RefForm::ARM_BRANCH);
  EXPECT_EQ(arm_form(0xFBFFFFFE), RefForm::ARM_BLX);
  EXPECT_EQ(arm_form(0xE1A00000), RefForm::NONE);
  EXPECT_EQ(thumb_form(0xDF00), RefForm::T_BCOND);  // the mask takes SVC too
  EXPECT_EQ(thumb_form(0xE800), RefForm::NONE);
  EXPECT_EQ(thumb_form(0xF7FF), RefForm::T_BL);
  EXPECT_TRUE(thumb_bl_second(0xF800));
  EXPECT_TRUE(thumb_bl_second(0xE800));
  EXPECT_FALSE(thumb_bl_second(0xD800));
}

// Old image at address 0x08000000, new at 0x08200000; the translation moves
// by 0x40 (forward) or back (reverse).
TEST(FixupCodec, AbsolutePointersThroughRegions) {
  const CodeRegion old_side[] = {{0x08000000, 0x08100000, 0xF8000000, 0}};
  const CodeRegion new_side[] = {{0x08200000, 0x08300000, 0xF7E00000, 0}};
  // Target-side records are in image-offset coordinates.
  const CodeRegion old_off[] = {{0, 0x100000, 0xF8000000, 0}};
  const CodeRegion new_off[] = {{0, 0x100000, 0xF7E00000, 0}};
  uint32_t out = 0;
  ASSERT_TRUE(retarget_pointer(0x08001234, 0x2000, old_side, 1, new_off, 1, shift_by(0x40), out));
  EXPECT_EQ(out, 0x08201274u);
  ASSERT_TRUE(retarget_pointer(0x08201274, 0x2000, new_side, 1, old_off, 1, shift_by(-0x40), out));
  EXPECT_EQ(out, 0x08001234u);
  // Outside every region, or at a region's end: no candidate.
  EXPECT_FALSE(retarget_pointer(0x07FFFFFC, 0x2000, old_side, 1, new_off, 1, shift_by(0x40), out));
  EXPECT_FALSE(retarget_pointer(0x08100000, 0x2000, old_side, 1, new_off, 1, shift_by(0x40), out));
  // A translation below every target-side record keeps its value.
  ASSERT_TRUE(retarget_pointer(0x08000000, 0x2000, old_side, 1, new_off, 0, shift_by(0x40), out));
  EXPECT_EQ(out, 0x40u);
}

TEST(FixupCodec, RegionFloor) {
  const CodeRegion list[] = {{0x100, 0x200, 0, 0}, {0x200, 0x300, 0, 0}, {0x400, 0x500, 0, 0}};
  EXPECT_EQ(region_floor(list, 3, 0xFF), -1);
  EXPECT_EQ(region_floor(list, 3, 0x100), 0);
  EXPECT_EQ(region_floor(list, 3, 0x3FF), 1);
  EXPECT_EQ(region_floor(list, 3, 0xFFFFFFFF), 2);
  EXPECT_EQ(region_floor(list, 0, 0x100), -1);
}

TEST(FixupCodec, SelfRelativeOffsets) {
  // Word at new 0x1000 (old 0xFF0) naming old 0x10F0, which moved by 0x20.
  EXPECT_EQ(retarget_offset(0x100, 0x1000, 0x10, false, shift_by(0x20)), 0x110u);
  EXPECT_EQ(retarget_offset(0x110, 0x1000, 0x10, true, shift_by(-0x20)), 0x100u);
  // A negative offset.
  EXPECT_EQ(retarget_offset(0xFFFFFF00, 0x1000, 0, false, shift_by(-0x10)), 0xFFFFFEF0u);
}

}  // namespace
