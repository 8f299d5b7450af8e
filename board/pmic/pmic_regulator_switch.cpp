// Table selection, the take-over of the enable state, switching, pull-down
// and the kind-1 mode switch.
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_regulator.h"
#include "board/pmic/pmic_vreg_access.h"

// Selects the regulator tables, takes over which regulators are already enabled, and then switches
// them while recording the result in g_vreg_mask. pmic_regulator_tables_select has to come first:
// until it has succeeded, pmic_vreg_lookup refuses every id. The selection visits each id and
// moves its enable into the on bit of the control register. Regulators with a mode state are
// switched through pmic_regulator_mode_set, which shares the cached level and codes in
// RegulatorState with the level routines.
uint64_t g_vreg_mask;

namespace {

constexpr uint8_t kOnBit = 0x80;
constexpr uint32_t kModeStateRow = 2;

// A null g_map is the sign that no tables are chosen, so g_set may be used only after g_map has
// been tested.
const VregMapEntry* g_map;
const VregTableSet* g_set;

inline int32_t worst(int32_t a, int32_t b) { return a > b ? a : b; }

// Register 0 stands for no enable register and reads as not enabled. Every mask bit must be set:
// mask 0x03 with 0x01 read back gives false.
bool enable_bits_set(int16_t reg, uint8_t mask, int32_t* status) {
  if (reg == 0) return false;
  uint8_t v = 0;
  *status = worst(*status, pmic_register_read(static_cast<uint32_t>(reg), &v));
  return (v & mask) == mask;
}

int32_t take_over_one(uint32_t id) {
  VregRef ref;
  int32_t status = pmic_vreg_lookup(id, &ref);
  if (status != PMIC_OK || ref.kind == VREG_UNSUPPORTED) return status;
  RegulatorState* st = ref.kind == VREG_KIND1 ? pmic_vreg_state(ref.k1->row) : nullptr;
  // Only this row gets a mode state, and its mode is read from the same bank 7 bit that
  // pmic_regulator_mode_set writes. It must be known before the mode test at the end.
  if (g_regulator_flags[3] && ref.kind == VREG_KIND1 && ref.k1->row == kModeStateRow) {
    st->present = 1;
    uint8_t bank7 = 0;
    status = worst(status, pmic_bank_read(ref.k1->bank, 7, &bank7));
    st->mode = (bank7 & 0x02) ? 1 : 0;
  }
  int16_t en = 0, en2 = 0;
  uint8_t mask = 0, mask2 = 0;
  switch (ref.kind) {
    case VREG_KIND0: en = ref.k0->enable_reg; mask = ref.k0->enable_mask;
                     en2 = ref.k0->enable2_reg; mask2 = ref.k0->enable2_mask; break;
    case VREG_KIND1: en = ref.k1->enable_reg; mask = ref.k1->enable_mask;
                     en2 = ref.k1->enable2_reg; mask2 = ref.k1->enable2_mask; break;
    case VREG_KIND2: en = ref.k2->enable_reg; mask = ref.k2->enable_mask; break;
    default: en = ref.k3->enable_reg; mask = ref.k3->enable_mask; break;
  }
  // Without an enable register there is no state to carry over, so the regulator is switched off.
  if (en == 0) {
    status = worst(status, pmic_register_write(ref.control, kOnBit, 0));
  } else {
    const bool first = enable_bits_set(en, mask, &status) || mask == 0;
    // Kept apart from the first test so that the second register is read, and its status counted,
    // even when the first already says enabled.
    const bool second = mask2 != 0 && enable_bits_set(en2, mask2, &status);
    if (first || second) {
      g_vreg_mask |= 1ull << id;
      // The on bit is set before the old enables are cleared, so the regulator is not left without
      // both in between.
      status = worst(status, pmic_register_write(ref.control, kOnBit, kOnBit));
      // The enable moves to the control register's on bit. Where the enable
      // bit is that very bit, clearing it would switch the regulator off.
      if (!(static_cast<uint32_t>(en) == ref.control && (mask & kOnBit)))
        status = worst(status, pmic_register_write(static_cast<uint32_t>(en), mask, 0));
      if (en2 != 0) status = worst(status, pmic_register_write(static_cast<uint32_t>(en2), mask2, 0));
    }
  }
  if (st != nullptr && st->present && g_regulator_flags[3] && (pmic_shadow(ref.control) & kOnBit) &&
      st->mode == 0)
    status = worst(status, pmic_regulator_mode_set(id, 1));
  return status;
}

}  // namespace

int32_t pmic_vreg_lookup(uint32_t id, VregRef* ref) {
  if (g_map == nullptr) return PMIC_TABLES_NOT_CHOSEN;
  if (id >= VREG_COUNT) return PMIC_VREG_ID_RANGE;
  const VregMapEntry& e = g_map[id];
  *ref = VregRef{e.kind, 0, nullptr, nullptr, nullptr, nullptr};
  switch (e.kind) {
    case VREG_KIND0: ref->k0 = &g_set->k0[e.row]; ref->control = ref->k0->control; break;
    case VREG_KIND1: ref->k1 = &g_set->k1[e.row]; ref->control = ref->k1->control; break;
    case VREG_KIND2: ref->k2 = &g_set->k2[e.row]; ref->control = ref->k2->control; break;
    case VREG_KIND3: ref->k3 = &g_set->k3[e.row]; ref->control = ref->k3->control; break;
    // An unknown kind still answers PMIC_OK with null row pointers, so callers must test ref.kind
    // before using a row.
    default: ref->kind = VREG_UNSUPPORTED; break;
  }
  return PMIC_OK;
}

bool pmic_vreg_has_mode_state(const VregRef& ref) {
  if (ref.kind != VREG_KIND1 || !g_regulator_flags[3]) return false;
  const RegulatorState* st = pmic_vreg_state(ref.k1->row);
  return st != nullptr && st->present;
}

int32_t pmic_regulator_tables_select(uint8_t model, uint8_t revision) {
  if (model != 13) {
    g_map = nullptr;
    return PMIC_MODEL_NOT_SUPPORTED;
  }
  g_map = kVregMap;
  // Revisions 0 and 1 take the first set, 2 the second, and 3 and above the third.
  g_set = revision < 2 ? &kVregSet1 : revision == 2 ? &kVregSet2 : &kVregSet3;
  if (revision >= 2) {
    // The flags must be set before the loop below, because take_over_one checks flag 3 for the
    // mode state.
    g_regulator_flags[1] = g_regulator_flags[2] = g_regulator_flags[3] = 1;
    if (revision == 2) g_regulator_flags[0] = 1;
  }
  int32_t status = PMIC_OK;
  for (uint32_t id = 0; id < VREG_COUNT; id++) status = worst(status, take_over_one(id));
  return status;
}

int32_t pmic_regulator_switch(uint32_t on, uint32_t mask_low, uint32_t mask_high) {
  // The high word starts at id 32, so id 36 is its bit 4; bits beyond that are ignored.
  const uint64_t mask = (static_cast<uint64_t>(mask_high) << 32) | mask_low;
  int32_t result = PMIC_OK;
  for (uint32_t id = 0; id < VREG_COUNT; id++) {
    if (!(mask & (1ull << id))) continue;
    VregRef ref;
    int32_t r = pmic_vreg_lookup(id, &ref);
    if (r == PMIC_OK && ref.kind == VREG_UNSUPPORTED) r = PMIC_VREG_ID_RANGE;
    if (r != PMIC_OK) {
      result = r;
      continue;
    }
    const uint64_t bit = 1ull << id;
    if (pmic_vreg_has_mode_state(ref)) {
      if (on == 1) {
        r = pmic_regulator_mode_set(id, 1);
        if (r == PMIC_OK) g_vreg_mask |= bit;
      } else {
        r = pmic_regulator_mode_set(id, 0);
        // The on bit is cleared after the change to mode 0, because that change can itself write
        // the control register with the on bit set.
        if (r == PMIC_OK) r = pmic_register_write(ref.control, kOnBit, 0);
        g_vreg_mask &= ~bit;
      }
    } else {
      r = pmic_register_write(ref.control, kOnBit, on == 1 ? kOnBit : 0);
      // The mask claims only what was switched on.
      if (on == 1) {
        if (r == PMIC_OK) g_vreg_mask |= bit;
      } else {
        g_vreg_mask &= ~bit;
      }
    }
    if (r != PMIC_OK) result = r;
  }
  return result;
}

uint64_t pmic_regulator_mask_get() { return g_vreg_mask; }

int32_t pmic_regulator_pulldown_set(uint32_t on, uint32_t id) {
  VregRef ref;
  const int32_t r = pmic_vreg_lookup(id, &ref);
  if (r != PMIC_OK) return r;
  if (ref.kind == VREG_KIND2 || ref.kind == VREG_UNSUPPORTED) return PMIC_NOT_SUPPORTED;
  uint8_t value = on ? 0xFF : 0;
  // Kind 3 has the opposite polarity: switching on writes bit 6 as 0.
  if (ref.kind == VREG_KIND3) value = static_cast<uint8_t>(~value);
  if (pmic_vreg_has_mode_state(ref)) {
    RegulatorState* st = pmic_vreg_state(ref.k1->row);
    st->pulldown = 1;
    const int32_t rb = pmic_bank_write(6, ref.k1->bank, 0x08, value & 0x08);
    // In mode 1 the level code fills the whole control register, so writing bit 6 there would
    // alter the level.
    if (st->mode == 1) return rb;
  }
  return pmic_register_write(ref.control, 0x40, value);
}

int32_t pmic_regulator_mode_set(uint32_t id, uint32_t mode) {
  VregRef ref;
  int32_t r = pmic_vreg_lookup(id, &ref);
  if (r != PMIC_OK) return r;
  if (!pmic_vreg_has_mode_state(ref)) return PMIC_NOT_SUPPORTED;
  RegulatorState* st = pmic_vreg_state(ref.k1->row);
  if (st->mode == mode) return PMIC_OK;
  // Level 0 means none is stored yet. The reading must happen before the mode changes, since it is
  // decoded according to st->mode; a reading of 899 is stored as 900.
  if (st->level == 0) {
    int16_t level = 0;
    pmic_regulator_get_mv(id, &level);
    st->level = static_cast<int16_t>(level + 1);
  }
  if (mode == 1) {
    r = pmic_bank_write(7, ref.k1->bank, 0x02, 0x02);
    // The mode is updated before the level is set because pmic_vreg_k1_set_mv picks its code by
    // it. A cached code of 0 counts as absent and takes that longer way.
    st->mode = 1;
    const int32_t w = st->code_mode1 == 0 ? pmic_regulator_set_mv(id, st->level)
                                          : pmic_register_write(ref.control, 0xFF, st->code_mode1);
    return w != PMIC_OK ? w : r;
  }
  r = pmic_bank_write(7, ref.k1->bank, 0x02, 0);
  st->mode = 0;
  if (st->code_mode0 == 0) {
    const int32_t w = pmic_regulator_set_mv(id, st->level);
    // With the mode already 0, this call also reaches bit 6 of the control register, which the
    // level write leaves out.
    const int32_t p = pmic_regulator_pulldown_set(st->pulldown == 1, id);
    return w != PMIC_OK ? w : p != PMIC_OK ? p : r;
  }
  // Mode 1 used all eight bits, so the byte is rebuilt in full: code 0x2A with pull-down becomes
  // 0x6A and is written as 0xEA with the on bit.
  st->code_mode0 = static_cast<uint8_t>(st->pulldown ? (st->code_mode0 | 0x40) : (st->code_mode0 & ~0x40));
  const int32_t w = pmic_register_write(ref.control, 0xFF, static_cast<uint8_t>(st->code_mode0 | 0x80));
  return w != PMIC_OK ? w : r;
}
