// Code-reference encodings of the fix-ups.
#include "tools/delta_builder/fixup_codec.h"

namespace delta_builder {

namespace {

// Decodes the PC-relative references of ARM and Thumb code into target addresses, writes new
// distances back, and carries single references and pointers through a caller's translation. The
// form functions classify a word by its opcode bits, and the target and encode functions both
// branch on that result, so decoding and encoding agree on the field layout. The retarget
// functions chain the steps: decode at the current position, translate, subtract the base, encode.
// Address arithmetic wraps modulo 2^32, and no state is kept between calls.
int32_t sext(uint32_t v, int bits) {
  uint32_t m = 1u << (bits - 1);
  // Flipping the sign bit and subtracting it again copies it upward: for 8 bits, 0xFE ^ 0x80 =
  // 0x7E, and 0x7E - 0x80 = -2.
  return static_cast<int32_t>((v ^ m) - m);
}

// Distance from `from` to `to` as a signed 32-bit value.
int64_t dist(uint32_t to, uint32_t from) { return static_cast<int32_t>(to - from); }

// The step is counted from lo, not from zero, so lo itself must be a multiple of step for this to
// test alignment; the callers here all pass such bounds.
bool fits(int64_t v, int64_t lo, int64_t hi, int64_t step) { return v >= lo && v <= hi && (v - lo) % step == 0; }

bool is_thumb_lit(RefForm f) { return f == RefForm::T_LDR_LIT || f == RefForm::T_ADR; }

}  // namespace

RefForm arm_form(uint32_t w) {
  if ((w & 0x0E000000u) == 0x0A000000u) return (w >> 28) == 0xF ? RefForm::ARM_BLX : RefForm::ARM_BRANCH;
  // The base register must be the PC. Bit 23, the add or subtract flag, is left out of the mask so
  // that literals on both sides of the instruction match.
  if ((w & 0x0F5F0000u) == 0x051F0000u) return RefForm::ARM_LDR_LIT;
  return RefForm::NONE;
}

RefForm thumb_form(uint16_t h) {
  if ((h & 0xF800) == 0x4800) return RefForm::T_LDR_LIT;
  if ((h & 0xF800) == 0xA000) return RefForm::T_ADR;
  if ((h & 0xF000) == 0xD000) return RefForm::T_BCOND;
  if ((h & 0xF800) == 0xE000) return RefForm::T_B;
  if ((h & 0xF800) == 0xF000) return RefForm::T_BL;
  return RefForm::NONE;
}

// Bit 12 is not tested, so the second half of a BL and that of a BLX both pass.
bool thumb_bl_second(uint16_t h2) { return (h2 & 0xE800) == 0xE800; }

uint32_t arm_target(uint32_t w, uint32_t pos) {
  switch (arm_form(w)) {
    case RefForm::ARM_BRANCH:
      // The PC reads 8 ahead in ARM state. 0xEAFFFFFE has field -2, times 4 is -8, so the branch
      // names its own address.
      return pos + 8 + static_cast<uint32_t>(sext(w & 0xFFFFFF, 24)) * 4;
    case RefForm::ARM_BLX:
      return pos + 8 + static_cast<uint32_t>(sext(w & 0xFFFFFF, 24)) * 4 + 2 * ((w >> 24) & 1);
    case RefForm::ARM_LDR_LIT:
      return (w & 0x800000u) ? pos + 8 + (w & 0xFFC) : pos + 8 - (w & 0xFFC);
    default:
      return pos;
  }
}

uint32_t thumb_target(uint16_t h, uint32_t pos) {
  switch (thumb_form(h)) {
    case RefForm::T_LDR_LIT:
    case RefForm::T_ADR:
      // The base is the position rounded down to a word: at 0x102 with an immediate of 3 the
      // target is 0x100 + 4 + 12 = 0x110.
      return (pos & ~3u) + 4 + (h & 0xFFu) * 4;
    case RefForm::T_BCOND:
      return pos + 4 + static_cast<uint32_t>(sext(h & 0xFF, 8)) * 2;
    case RefForm::T_B:
      return pos + 4 + static_cast<uint32_t>(sext(h & 0x7FF, 11)) * 2;
    default:
      return pos;
  }
}

uint32_t thumb_bl_target(uint16_t h1, uint16_t h2, uint32_t pos) {
  return pos + 4 + (static_cast<uint32_t>(sext(h1 & 0x7FF, 11)) << 12) + (h2 & 0x7FFu) * 2;
}

ArmWord arm_encode(uint32_t w, int64_t n) {
  const uint32_t m = static_cast<uint32_t>(n - 8);
  switch (arm_form(w)) {
    case RefForm::ARM_BRANCH:
      return {(w & 0xFF000000u) | ((m >> 2) & 0xFFFFFF), fits(n - 8, -(1 << 25), (1 << 25) - 4, 4)};
    case RefForm::ARM_BLX:
      return {(w & 0xFE000000u) | (((m >> 1) & 1) << 24) | ((m >> 2) & 0xFFFFFF),
              fits(n - 8, -(1 << 25), (1 << 25) - 2, 2)};
    case RefForm::ARM_LDR_LIT: {
      // The field holds a magnitude and bit 23 the direction: n = 4 gives off = -4, so magnitude 4
      // with bit 23 clear. An offset of 0 is written as an addition.
      int64_t off = n - 8;
      uint32_t mag = static_cast<uint32_t>(off < 0 ? -off : off);
      return {(w & 0xFF7FF003u) | mag | (off >= 0 ? 0x800000u : 0), fits(off, -0xFFC, 0xFFC, 4)};
    }
    default:
      return {w, false};
  }
}

ThumbHalf thumb_encode(uint16_t h, int64_t n) {
  const uint32_t m = static_cast<uint32_t>(n - 4);
  switch (thumb_form(h)) {
    case RefForm::T_LDR_LIT:
    case RefForm::T_ADR:
      // These forms only reach forward, hence the lower bound of 0.
      return {static_cast<uint16_t>((h & 0xFF00) | ((m >> 2) & 0xFF)), fits(n - 4, 0, 1020, 4)};
    case RefForm::T_BCOND:
      return {static_cast<uint16_t>((h & 0xFF00) | ((m >> 1) & 0xFF)), fits(n - 4, -256, 254, 2)};
    case RefForm::T_B:
      return {static_cast<uint16_t>((h & 0xF800) | ((m >> 1) & 0x7FF)), fits(n - 4, -2048, 2046, 2)};
    default:
      return {h, false};
  }
}

ThumbPair thumb_bl_encode(uint16_t h1, uint16_t h2, int64_t n) {
  const uint32_t m = static_cast<uint32_t>(n - 4);
  // The distance is split at bit 12: for m = 0x1236 the first half gets 1 and the second 0x236 >>
  // 1 = 0x11B, which thumb_bl_target joins again.
  return {static_cast<uint16_t>((h1 & 0xF800) | ((m >> 12) & 0x7FF)),
          static_cast<uint16_t>((h2 & 0xF800) | ((m & 0xFFF) >> 1)), fits(n - 4, -(1 << 22), (1 << 22) - 2, 2)};
}

ArmWord retarget_arm(uint32_t w, uint32_t pos, uint32_t d, bool reverse, const Translate& t, uint32_t* literal) {
  const uint32_t old_pos = pos - d;
  const uint32_t decoded = arm_target(w, pos);
  int64_t n;
  if (reverse) {
    if (literal) *literal = decoded;
    n = dist(t(pos, decoded), old_pos);
  } else {
    // The old encoding was decoded at the new position, so its target is too high by d; rebasing
    // on old_pos undoes that. With pos 0x1100, d 0x100 and decoded 0x1300 the old target is
    // 0x1200; if T gives 0x1280, n is 0x180.
    n = dist(t(pos, old_pos + (decoded - pos)), pos);
    if (literal) *literal = pos + static_cast<uint32_t>(n);
  }
  return arm_encode(w, n);
}

ThumbHalf retarget_thumb(uint16_t h, uint32_t pos, uint32_t d, bool reverse, const Translate& t,
                         uint32_t* literal) {
  const RefForm f = thumb_form(h);
  const uint32_t old_pos = pos - d;
  int64_t n;
  // Literal forms measure from the word-aligned position. The old and new positions are aligned
  // separately because d may be 2 modulo 4, in which case the two bases do not differ by d.
  if (is_thumb_lit(f)) {
    const uint32_t imm = (h & 0xFFu) * 4 + 4;
    if (reverse) {
      const uint32_t decoded = (pos & ~3u) + imm;
      if (literal) *literal = decoded;
      n = dist(t(pos, decoded), old_pos & ~3u);
    } else {
      const uint32_t tt = t(pos, (old_pos & ~3u) + imm);
      if (literal) *literal = tt;
      n = dist(tt, pos & ~3u);
    }
  } else {
    const uint32_t decoded = thumb_target(h, pos);
    n = reverse ? dist(t(pos, decoded), old_pos) : dist(t(pos, old_pos + (decoded - pos)), pos);
  }
  return thumb_encode(h, n);
}

ThumbPair retarget_thumb_bl(uint16_t h1, uint16_t h2, uint32_t pos, uint32_t d, bool reverse,
                            const Translate& t) {
  const uint32_t old_pos = pos - d;
  const uint32_t decoded = thumb_bl_target(h1, h2, pos);
  const int64_t n = reverse ? dist(t(pos, decoded), old_pos) : dist(t(pos, old_pos + (decoded - pos)), pos);
  return thumb_bl_encode(h1, h2, n);
}

int region_floor(const CodeRegion* list, uint32_t count, uint32_t v) {
  int lo = 0, hi = static_cast<int>(count);  // answer in [lo - 1, hi)
  // Records before lo start at or below v, and those from hi on start above it. An empty list
  // skips the loop and gives -1.
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (list[mid].start <= v)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo - 1;
}

bool retarget_pointer(uint32_t v, uint32_t pos, const CodeRegion* src, uint32_t src_count, const CodeRegion* dst,
                      uint32_t dst_count, const Translate& t, uint32_t& out) {
  int r = region_floor(src, src_count, v);
  if (r < 0 || v >= src[r].end) return false;
  // With value -0x8000 on both sides, pointer 0x8010 becomes offset 0x10; if T moves that to 0x30,
  // the pointer written is 0x8030.
  uint32_t n = t(pos, v + src[r].value);
  int q = region_floor(dst, dst_count, n);
  out = n - (q < 0 ? 0 : dst[q].value);
  return true;
}

uint32_t retarget_offset(uint32_t v, uint32_t pos, uint32_t d, bool reverse, const Translate& t) {
  // The word is relative to its own position, so both ends can move. Forward with pos 0x120, d
  // 0x20 and v 0x40 the old target is 0x140; translated to 0x180 it gives 0x60.
  return reverse ? t(pos, pos + v) - (pos - d) : t(pos, pos - d + v) - pos;
}

}  // namespace delta_builder
