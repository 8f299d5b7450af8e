// Regulator levels, switching and the take-over of the enable state.
#include "board/pmic/pmic_regulator.h"

#include "board/pmic/pmic.h"
#include "board/pmic/pmic_vreg_tables.h"
#include "board/pmic/pmic_vreg_access.h"

namespace {

// Translates regulator levels between millivolts and register codes. Setting and reading both look
// the id up in the chosen tables, then branch by kind; the row's own convert function does the
// arithmetic, with its third argument 1 towards a code and 0 towards millivolts. Kind-1 rows may
// also have an entry in g_states, which keeps the last level and one code per mode so that
// pmic_regulator_mode_set can change mode later. The tables must have been selected first, as each
// lookup depends on them.
constexpr uint8_t kOnBit = 0x80;
constexpr int16_t kHighRangeMin = 3076;
constexpr int16_t kHighRangeMax = 4900;
constexpr int16_t kHighRangeSwitchBelow = 3100;

RegulatorState g_states[5];

int32_t k0_set_mv(uint32_t id, const VregK0Row* row, int16_t mv) {
  // An unknown level counts as low: the rail is then switched off around a
  // change into the high range, which is the safe side.
  int16_t current = 0;
  if (pmic_regulator_get_mv(id, &current) != PMIC_OK) current = 0;
  if (mv < row->min_mv || mv > row->max_mv) return PMIC_VALUE_RANGE;
  bool switched_off = false;
  int32_t failure = PMIC_OK;
  uint32_t range;
  bool half_step;
  if (mv >= kHighRangeMin && mv <= kHighRangeMax) {
    if (current < kHighRangeSwitchBelow) {
      uint8_t control = 0;
      pmic_register_read(row->control, &control);
      if (control & kOnBit) {
        // The rail goes off before bank 4 changes the range. A failure here skips the remaining
        // level writes, but switched_off is still set, so the on bit is written again at the end.
        failure = pmic_register_write(row->control, kOnBit, 0);
        switched_off = true;
      }
    }
    if (failure == PMIC_OK) failure = pmic_bank_write(4, row->bank, 0x01, 1);
    range = 2;
    // The half step is the upper half of each 100 mV step counted from 1750: 3300 leaves 50 and
    // sets it, 3250 leaves 0 and does not.
    half_step = (mv - 1750) % 100 >= 50;
  } else {
    failure = pmic_bank_write(4, row->bank, 0x01, 0);
    range = row->min_mv >= 1500 ? 1 : 0;
    // Only range 1 has half steps here, in 50 mV steps from 1500: 1825 leaves 25 and sets it, 1800
    // leaves 0.
    half_step = range == 1 && (mv - 1500) % 50 >= 25;
  }
  uint8_t code = 0;
  int16_t level = mv;
  if (failure == PMIC_OK) failure = row->convert(&level, &code, 1, range, half_step ? 1 : 0);
  // The mask covers the five code bits only, so the on bit in the same register keeps its state.
  if (failure == PMIC_OK) failure = pmic_register_write(row->control, 0x1F, code);
  if (failure == PMIC_OK) failure = pmic_bank_write(2, row->bank, 0x02, half_step ? 2 : 0);
  // A rail switched off for the change is switched on again whatever failed.
  if (switched_off) {
    const int32_t on = pmic_register_write(row->control, kOnBit, kOnBit);
    if (failure == PMIC_OK) failure = on;
  }
  return failure;
}

int32_t k2_set_mv(const VregK2Row* row, int16_t mv) {
  if (mv < row->min_mv || mv > row->max_mv) return PMIC_VALUE_RANGE;
  uint8_t code = 0;
  const int32_t r = row->convert(&mv, &code, 1, 0, 0);
  if (r != PMIC_OK) return r;
  return pmic_register_write(row->control, 0x1F, code);
}

int32_t k0_get_mv(const VregK0Row* row, int16_t* mv) {
  uint8_t code = 0;
  const int32_t r = pmic_register_read(row->control, &code);
  if (r != PMIC_OK) return r;
  if (row->min_mv < 1500) return row->convert(mv, &code, 0, 0, 0);
  uint8_t x = 0, y = 0;
  // The bank number is the second argument when reading but the first in pmic_bank_write; both are
  // plain integers, so a swap would compile.
  const int32_t rx = pmic_bank_read(row->bank, 4, &x);
  const int32_t ry = pmic_bank_read(row->bank, 2, &y);
  const uint32_t range = (y & 0x04) ? 0 : (x & 0x01) ? 2 : 1;
  const int32_t c = row->convert(mv, &code, 0, range, (y >> 1) & 1);
  return (rx | ry) != PMIC_OK ? PMIC_BUS_ERROR : c;
}

int32_t k1_get_mv(const VregK1Row* row, const RegulatorState* st, int16_t* mv) {
  uint8_t code = 0;
  const int32_t r = pmic_register_read(row->control, &code);
  if (r != PMIC_OK) return r;
  // In mode 1 the code was written with the last convert argument 1, so it must be decoded the
  // same way; bank 1 plays no part then.
  if (st->present && st->mode == 1 && g_regulator_flags[3]) return row->convert(mv, &code, 0, 0, 1);
  uint8_t bank1 = 0;
  const int32_t rb = pmic_bank_read(row->bank, 1, &bank1);
  const int32_t c = row->convert(mv, &code, 0, bank1 & 1, 0);
  return rb != PMIC_OK ? rb : c;
}

}  // namespace

RegulatorState* pmic_vreg_state(uint32_t k1_row) { return k1_row < 5 ? &g_states[k1_row] : nullptr; }

int32_t pmic_vreg_k1_set_mv(uint32_t id, const VregK1Row* row, int16_t mv) {
  RegulatorState* st = pmic_vreg_state(row->row);
  const bool present = st != nullptr && st->present;
  if (present) st->level = mv;
  if (mv < row->min_mv || mv > row->max_mv) return PMIC_VALUE_RANGE;
  int16_t level = mv;
  uint8_t code = 0;
  // Both codes are worked out before either is stored, so a failed conversion leaves the cached
  // pair unchanged.
  if (present && st->mode == 1 && g_regulator_flags[3]) {
    int32_t r = row->convert(&level, &code, 1, 0, 1);
    if (r != PMIC_OK) return r;
    uint8_t normal = 0;
    // convert takes the level through a pointer, so it is reloaded before the second conversion.
    level = mv;
    r = row->convert(&level, &normal, 1, 0, 0);
    if (r != PMIC_OK) return r;
    st->code_mode1 = code;
    st->code_mode0 = normal;
    return pmic_register_write(row->control, 0xFF, code);
  }
  int32_t r = row->convert(&level, &code, 1, 0, 0);
  if (r != PMIC_OK) return r;
  if (present) {
    uint8_t second = 0;
    level = mv;
    r = row->convert(&level, &second, 1, 0, 1);
    if (r != PMIC_OK) return r;
    st->code_mode0 = code;
    st->code_mode1 = second;
  }
  r = pmic_bank_write(1, row->bank, 0x01, mv < 750 ? 1 : 0);
  if (r != PMIC_OK) return r;
  // Mask 0x3F spares bit 7, the on bit, and bit 6, which pmic_regulator_pulldown_set controls.
  return pmic_register_write(row->control, 0x3F, code);
}

int32_t pmic_regulator_set_mv(uint32_t id, int16_t mv) {
  VregRef ref;
  const int32_t r = pmic_vreg_lookup(id, &ref);
  if (r != PMIC_OK) return r;
  switch (ref.kind) {
    case VREG_KIND0: return k0_set_mv(id, ref.k0, mv);
    case VREG_KIND1: return pmic_vreg_k1_set_mv(id, ref.k1, mv);
    case VREG_KIND2: return k2_set_mv(ref.k2, mv);
    default: return PMIC_NOT_SUPPORTED;
  }
}

int32_t pmic_regulator_get_mv(uint32_t id, int16_t* mv) {
  VregRef ref;
  const int32_t r = pmic_vreg_lookup(id, &ref);
  if (r != PMIC_OK) return r;
  // The pointer is tested after the lookup, so a bad id is reported ahead of a null pointer.
  if (mv == nullptr) return PMIC_ARG2;
  switch (ref.kind) {
    case VREG_KIND0: return k0_get_mv(ref.k0, mv);
    case VREG_KIND1: return k1_get_mv(ref.k1, pmic_vreg_state(ref.k1->row), mv);
    case VREG_KIND2: {
      uint8_t code = 0;
      const int32_t rr = pmic_register_read(ref.k2->control, &code);
      if (rr != PMIC_OK) return rr;
      return ref.k2->convert(mv, &code, 0, 0, 0);
    }
    default: return PMIC_NOT_SUPPORTED;
  }
}
