// Code-reference encodings of the fix-ups (host only): how each ARM and Thumb
// form names its target, how a new distance is written back, and the
// retargeting of one reference through a translation. The written words are
// exactly what the image core writes for the same input; `in_range` says
// whether the field really holds the new distance (a word whose distance does
// not fit is never one the builder marks "fix").
#pragma once
#include <stdint.h>

#include <functional>

namespace delta_builder {

enum class RefForm : uint8_t {
  NONE,
  ARM_BRANCH,   // B, BL (condition 0-14)
  ARM_BLX,      // BLX immediate (condition 0xF)
  ARM_LDR_LIT,  // LDR Rd, [PC, #+-imm]
  T_LDR_LIT,    // LDR Rd, [PC, #imm8 x 4]
  T_ADR,        // ADD Rd, PC, #imm8 x 4
  T_BCOND,      // B<cond> imm8
  T_B,          // B imm11
  T_BL,         // first half of a BL/BLX pair
};

RefForm arm_form(uint32_t w);
// Single Thumb half-word; T_BL only says the first half matches (the second
// half is checked with thumb_bl_second).
RefForm thumb_form(uint16_t h);
bool thumb_bl_second(uint16_t h2);

// Target address named by the reference at pos (modulo 2^32).
uint32_t arm_target(uint32_t w, uint32_t pos);
uint32_t thumb_target(uint16_t h, uint32_t pos);
uint32_t thumb_bl_target(uint16_t h1, uint16_t h2, uint32_t pos);

struct ArmWord {
  uint32_t word;
  bool in_range;
};
struct ThumbHalf {
  uint16_t half;
  bool in_range;
};
struct ThumbPair {
  uint16_t h1, h2;
  bool in_range;
};

// The reference rewritten for new distance n (from the reference, or from its
// word-aligned position for Thumb LDR literal and ADR).
ArmWord arm_encode(uint32_t w, int64_t n);
ThumbHalf thumb_encode(uint16_t h, int64_t n);
ThumbPair thumb_bl_encode(uint16_t h1, uint16_t h2, int64_t n);

// T(reference position, address) -> translated address.
using Translate = std::function<uint32_t(uint32_t, uint32_t)>;

// Retargets a PC-relative reference that lies at new position pos in a piece
// of shift d (new minus old offset). Forward, the word holds the old encoding
// and T maps old to new; reverse, it holds the new encoding and T maps new to
// old. `literal` (when not null) gets the literal address an LDR literal now
// names: the new one forward, the old one (before translation) in reverse.
ArmWord retarget_arm(uint32_t w, uint32_t pos, uint32_t d, bool reverse, const Translate& t, uint32_t* literal);
ThumbHalf retarget_thumb(uint16_t h, uint32_t pos, uint32_t d, bool reverse, const Translate& t,
                         uint32_t* literal);
ThumbPair retarget_thumb_bl(uint16_t h1, uint16_t h2, uint32_t pos, uint32_t d, bool reverse,
                            const Translate& t);

// Address range [start, end) of the image: address + value is its image
// offset. Records of one list ascend by start; `group` is the group base.
struct CodeRegion {
  uint32_t start, end, value, group;
};

// Index of the last record whose start is not above v, or -1.
int region_floor(const CodeRegion* list, uint32_t count, uint32_t v);

// Absolute pointer v at new position pos: false when v lies in no source-side
// region (no candidate). Otherwise out = T(pos, v + region value) minus the
// value of the target-side record at or below it (0 below every record).
bool retarget_pointer(uint32_t v, uint32_t pos, const CodeRegion* src, uint32_t src_count, const CodeRegion* dst,
                      uint32_t dst_count, const Translate& t, uint32_t& out);

// Self-relative offset word v at new position pos.
uint32_t retarget_offset(uint32_t v, uint32_t pos, uint32_t d, bool reverse, const Translate& t);

}  // namespace delta_builder
