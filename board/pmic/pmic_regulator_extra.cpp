// Regulator routines beside the level and switch paths: bank fields, field
// and control bits, timing.
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_regulator.h"
#include "board/pmic/pmic_vreg_access.h"

namespace {

// Looks id up and requires the kind; 12 for another kind.
int32_t lookup_kind(uint32_t id, uint8_t kind, VregRef* ref) {
  // A failed lookup is passed on unchanged; on any status but PMIC_OK the caller must not use the
  // row pointer of the kind it asked for.
  const int32_t r = pmic_vreg_lookup(id, ref);
  if (r != PMIC_OK) return r;
  return ref->kind == kind ? PMIC_OK : PMIC_NOT_SUPPORTED;
}

}  // namespace

int32_t pmic_regulator_bit5_get(uint8_t* out, uint32_t id) {
  VregRef ref;
  const int32_t r = pmic_vreg_lookup(id, &ref);
  // Another kind is not an error here: the lookup's PMIC_OK is returned and *out stays as it was.
  if (r != PMIC_OK || ref.kind != VREG_KIND0) return r;
  if (out == nullptr) return PMIC_ARG1;
  uint8_t v = 0;
  const int32_t rr = pmic_register_read(ref.control, &v);
  *out = (v & 0x20) ? 1 : 0;
  return rr;
}

int32_t pmic_regulator_bank_write(uint32_t id, uint32_t bank, uint8_t mask, uint8_t value) {
  VregRef ref;
  int32_t r = lookup_kind(id, VREG_KIND0, &ref);
  if (r != PMIC_OK) return r;
  // Banks run from 0 to 7. The row's own base register is checked as well before the write goes
  // out.
  if (bank > 7) return PMIC_ARG1;
  if (ref.k0->bank >= PMIC_REGISTER_COUNT) return PMIC_ARG2;
  return pmic_bank_write(bank, ref.k0->bank, mask, value);
}

int32_t pmic_regulator_field_get(uint32_t id, uint8_t* out) {
  VregRef ref;
  const int32_t r = lookup_kind(id, VREG_KIND1, &ref);
  if (r != PMIC_OK) return r;
  if (out == nullptr) return PMIC_ARG2;
  uint8_t v = 0;
  const int32_t rr = pmic_register_read(ref.k1->field_reg, &v);
  v &= ref.k1->field_mask;
  // With flag 1 the field always sits in the high four bits. Otherwise the shift is the position
  // of the lowest set mask bit: mask 0x0C gives 2, so a masked value of 0x08 is returned as 2. An
  // empty mask ends at shift 8 and returns 0.
  if (g_regulator_flags[1]) {
    *out = static_cast<uint8_t>(v >> 4);
  } else {
    uint32_t shift = 0;
    while (shift < 8 && !(ref.k1->field_mask & (1u << shift))) shift++;
    *out = static_cast<uint8_t>(v >> shift);
  }
  return rr;
}

int32_t pmic_regulator_ctrl_bit_set(uint32_t id, uint32_t bit, uint32_t on) {
  VregRef ref;
  const int32_t r = pmic_vreg_lookup(id, &ref);
  if (r != PMIC_OK) return r;
  if (!g_regulator_flags[1]) return PMIC_NOT_SUPPORTED;
  if (bit > 3) return PMIC_ARG2;
  const uint32_t v = on ? 1 : 0;
  // Kind 1 keeps these bits in the upper half of the register: bit 2 switched on writes 0x40 under
  // mask 0x40.
  if (ref.kind == VREG_KIND1)
    return pmic_register_write(ref.k1->ctrl_bit_reg, static_cast<uint8_t>(0x10 << bit),
                               static_cast<uint8_t>(v << (bit + 4)));
  // Kind 0 uses the low half and rewrites the high half to 0xD in the same write: bit 1 switched
  // on writes 0xD2 under mask 0xF2.
  if (ref.kind == VREG_KIND0)
    return pmic_register_write(ref.k0->bank, static_cast<uint8_t>((1u << bit) | 0xF0),
                               static_cast<uint8_t>((v << bit) | 0xD0));
  return PMIC_NOT_SUPPORTED;
}

int32_t pmic_regulator_timing_set(uint32_t id, uint32_t mode, float a, float b) {
  VregRef ref;
  const int32_t r = pmic_vreg_lookup(id, &ref);
  if (r != PMIC_OK) return r;
  if (!g_regulator_flags[2] || ref.kind != VREG_KIND1) return PMIC_NOT_SUPPORTED;
  if (mode > 1) return PMIC_ARG2;
  // The negated form also rejects NaN, which would fail every plain comparison.
  if (!(a >= 2.5f && a <= 40.0f)) return PMIC_ARG3;
  if (!(b >= 12.5f && b <= 100.0f)) return PMIC_ARG4;
  static constexpr float kA[8] = {2.5f, 5.0f, 7.5f, 10.0f, 12.5f, 15.0f, 20.0f, 40.0f};
  static constexpr float kB[4] = {12.5f, 25.0f, 50.0f, 100.0f};
  // Each request is rounded up to the next table entry, and the range checks above guarantee that
  // both searches stop inside their tables. With mode 1, a 6.0 picks 7.5 (index 2) and b 30.0
  // picks 50.0 (index 2), giving 0x80 | 0x20 | 0x08 = 0xA8.
  uint32_t i = 0, j = 0;
  while (kA[i] < a) i++;
  while (kB[j] < b) j++;
  return pmic_register_write(ref.k1->timing_reg, 0xFC, static_cast<uint8_t>((mode << 7) | (i << 4) | (j << 2)));
}

int32_t pmic_vreg_k0_b3_on(uint32_t id) {
  VregRef ref;
  const int32_t r = lookup_kind(id, VREG_KIND0, &ref);
  return r != PMIC_OK ? r : pmic_bank_write(3, ref.k0->bank, 0x08, 0x08);
}

int32_t pmic_vreg_k0_b3_off(uint32_t id) {
  VregRef ref;
  const int32_t r = lookup_kind(id, VREG_KIND0, &ref);
  return r != PMIC_OK ? r : pmic_bank_write(3, ref.k0->bank, 0x08, 0);
}

int32_t pmic_vreg_k0_b0_set(uint32_t on, uint32_t id) {
  VregRef ref;
  const int32_t r = lookup_kind(id, VREG_KIND0, &ref);
  // Only the value 1 sets the bit; other non-zero values clear it just as 0 does.
  return r != PMIC_OK ? r : pmic_bank_write(0, ref.k0->bank, 0x08, on == 1 ? 0x08 : 0);
}

int32_t pmic_vreg_k1_b7_low_set(uint32_t id, uint32_t v) {
  VregRef ref;
  const int32_t r = lookup_kind(id, VREG_KIND1, &ref);
  if (r != PMIC_OK) return r;
  if (v > 3) return PMIC_VREG_ID_RANGE;
  return pmic_bank_write(7, ref.k1->second_bank, 0x03, static_cast<uint8_t>(v));
}

int32_t pmic_vreg_k1_b7_high_set(uint32_t id, uint32_t v) {
  VregRef ref;
  const int32_t r = lookup_kind(id, VREG_KIND1, &ref);
  if (r != PMIC_OK) return r;
  if (v > 3) return PMIC_VREG_ID_RANGE;
  // The value is moved up to bits 2 and 3, so 2 is written as 0x08, and the two bits of
  // pmic_vreg_k1_b7_low_set are left alone.
  return pmic_bank_write(7, ref.k1->second_bank, 0x0C, static_cast<uint8_t>(v << 2));
}

int32_t pmic_vreg_k1_b3_set(uint32_t id, uint32_t on) {
  VregRef ref;
  const int32_t r = lookup_kind(id, VREG_KIND1, &ref);
  return r != PMIC_OK ? r : pmic_bank_write(3, ref.k1->second_bank, 0x04, on == 1 ? 0x04 : 0);
}
