// Per-model sub-modules: their support flags and register setters.
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_peripherals.h"

namespace {

// Guards small groups of PMIC register fields with one support flag each and offers setters and
// getters for them. An init routine raises its flag when the model is among those it accepts;
// until then the routines that test the flag answer PMIC_NOT_SUPPORTED without a bus access.
// Values then pass through range checks or a rounding table and are shifted into place for a
// masked register write. A few routines depend on the reset-control state or on the model instead,
// and the two for register 152 check only their value. F_COUNT sizes g_flags and must stay last.
enum Flag : uint32_t {
  F_R160, F_R12, F_R236, F_R123, F_R206, F_R136, F_R202, F_R175, F_R200, F_R74, F_R47,
  F_R73, F_R72, F_R27, F_R71, F_R164, F_R172, F_R44, F_R334, F_MODEL_BLOCK, F_COUNT
};

bool g_flags[F_COUNT];

constexpr uint8_t M13 = 1, M14 = 2;  // model bits

int32_t init_flag(Flag f, uint8_t models, uint8_t model) {
  // The models argument is a set of bits, not a model number. Calling init again overwrites the
  // flag, so a different model can also lower it.
  const bool ok = (model == 13 && (models & M13)) || (model == 14 && (models & M14));
  g_flags[f] = ok;
  return ok ? PMIC_OK : PMIC_NOT_SUPPORTED;
}

// Writes value into the field of reg that mask covers, at the field's shift.
int32_t field(uint32_t reg, uint8_t mask, uint32_t shift, uint32_t value) {
  return pmic_register_write(reg, mask, static_cast<uint8_t>(value << shift));
}

// Index of the first entry not below value.
uint32_t first_not_below(const uint16_t* table, uint32_t count, uint32_t value) {
  // The search stops at the last entry even if that is still too small, so the index always fits
  // the table. A value of 60 in kR152Low gives index 3, the entry 100.
  uint32_t i = 0;
  while (i + 1 < count && table[i] < value) i++;
  return i;
}

// The mask applies after the shift, unlike in field(), where it covers the bits in place. With
// shift 4 and mask 0x03, a register value of 0x25 gives 2.
int32_t read_bit(Flag f, uint32_t reg, uint32_t shift, uint8_t mask, uint8_t* out) {
  if (!g_flags[f]) return PMIC_NOT_SUPPORTED;
  if (out == nullptr) return PMIC_ARG1;
  uint8_t v = 0;
  const int32_t r = pmic_register_read(reg, &v);
  *out = static_cast<uint8_t>((v >> shift) & mask);
  return r;
}

constexpr uint16_t kR160Regs[3][2] = {{161, 162}, {309, 310}, {312, 313}};
constexpr uint16_t kR164Regs[3][2] = {{164, 165}, {166, 167}, {168, 169}};
constexpr uint16_t kR73Regs[3] = {73, 72, 251};
constexpr uint16_t kR152Low[8] = {0, 10, 50, 100, 250, 500, 1000, 2000};
constexpr uint16_t kR152High[16] = {0, 32, 56, 80, 128, 184, 272, 408, 608, 904, 1352, 2048, 3072, 4480, 6720, 10256};
constexpr uint32_t kPowerOnReason[8] = {0, 4, 1, 32, 8, 2, 256, 512};

// The first index is the model class worked out in pmic_model_pair_get: 0 for models 10 and 11, 1
// for 13 and 14, 2 for 9 and below.
constexpr uint32_t kModelPairs[3][15][2] = {
    {{1, 2}, {1, 3}, {1, 10}, {1, 1}, {1, 3}, {1, 1}, {1, 1}, {1, 2}, {1, 2}, {1, 3}, {1, 3}, {2, 1}, {1, 1}, {1, 1}, {1, 1}},
    {{1, 2}, {1, 3}, {1, 10}, {1, 1}, {1, 3}, {1, 1}, {1, 1}, {1, 2}, {1, 2}, {1, 3}, {1, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
    {{2, 3}, {1, 2}, {1, 8}, {1, 1}, {1, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 5}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
};

}  // namespace

int32_t pmic_r160_init(uint8_t m) { return init_flag(F_R160, M13 | M14, m); }
int32_t pmic_r12_init(uint8_t m) { return init_flag(F_R12, M13 | M14, m); }
int32_t pmic_r236_init(uint8_t m) { return init_flag(F_R236, M13 | M14, m); }
int32_t pmic_r123_init(uint8_t m) { return init_flag(F_R123, M13 | M14, m); }
int32_t pmic_r206_init(uint8_t m) { return init_flag(F_R206, M13 | M14, m); }
// An empty model set never raises the flag, so both setters for register 136 answer
// PMIC_NOT_SUPPORTED for every model.
int32_t pmic_r136_init(uint8_t m) { return init_flag(F_R136, 0, m); }
int32_t pmic_r202_init(uint8_t m) { return init_flag(F_R202, M14, m); }
int32_t pmic_r175_init(uint8_t m) { return init_flag(F_R175, 0, m); }
int32_t pmic_r200_init(uint8_t m) { return init_flag(F_R200, M13, m); }
int32_t pmic_r74_init(uint8_t m) { return init_flag(F_R74, M13 | M14, m); }
int32_t pmic_r47_init(uint8_t m) { return init_flag(F_R47, M13 | M14, m); }
int32_t pmic_r73_init(uint8_t m) { return init_flag(F_R73, M13, m); }
int32_t pmic_r72_init(uint8_t m) { return init_flag(F_R72, M13, m); }
int32_t pmic_r27_init(uint8_t m) { return init_flag(F_R27, M13 | M14, m); }
int32_t pmic_r71_init(uint8_t m) { return init_flag(F_R71, M13 | M14, m); }
int32_t pmic_r164_init(uint8_t m) { return init_flag(F_R164, M14, m); }
int32_t pmic_r172_init(uint8_t m) { return init_flag(F_R172, M13 | M14, m); }
int32_t pmic_r44_init(uint8_t m) { return init_flag(F_R44, M13 | M14, m); }
int32_t pmic_r334_init(uint8_t m) { return init_flag(F_R334, M13 | M14, m); }
int32_t pmic_model_block_init(uint8_t m) { return init_flag(F_MODEL_BLOCK, M13 | M14, m); }

int32_t pmic_r160_set_a(uint32_t channel, uint32_t a, uint32_t b) {
  if (!g_flags[F_R160]) return PMIC_NOT_SUPPORTED;
  if (channel >= 3) return PMIC_ARG1;
  if (a >= 8) return PMIC_ARG2;
  if (b >= 16) return PMIC_ARG3;
  // The value a goes to bits 3 to 5 of the channel's first register, so 5 is written as 0x28. If
  // this write fails the second is skipped; if only the second fails, the first stays changed.
  const int32_t r = field(kR160Regs[channel][0], 0x38, 3, a);
  return r != PMIC_OK ? r : field(kR160Regs[channel][1], 0xF0, 4, b);
}

int32_t pmic_r160_set_b(uint32_t channel, uint32_t a, uint32_t b) {
  if (!g_flags[F_R160]) return PMIC_NOT_SUPPORTED;
  if (channel >= 3) return PMIC_ARG1;
  if (a >= 8) return PMIC_ARG2;
  if (b >= 16) return PMIC_ARG3;
  // This uses the low fields of the same two registers, and the masks keep what pmic_r160_set_a
  // wrote.
  const int32_t r = field(kR160Regs[channel][0], 0x07, 0, a);
  return r != PMIC_OK ? r : field(kR160Regs[channel][1], 0x0F, 0, b);
}

int32_t pmic_r236_set(uint32_t on, uint32_t level) {
  if (!g_flags[F_R236]) return PMIC_NOT_SUPPORTED;
  if (on >= 2) return PMIC_ARG1;
  if (level >= 8) return PMIC_ARG2;
  const int32_t r = field(237, 0x40, 6, on);
  // The mask is one bit wider than the highest level, 7, so bit 3 is cleared on each write.
  return r != PMIC_OK ? r : field(236, 0x0F, 0, level);
}

int32_t pmic_r136_bit1_set(uint32_t value) {
  if (!g_flags[F_R136]) return PMIC_NOT_SUPPORTED;
  uint8_t v = 0;
  const int32_t r = pmic_register_read(136, &v);
  if (r != PMIC_OK) return r;
  v = static_cast<uint8_t>(value == 1 ? (v | 0x02) : (v & ~0x02));
  return pmic_register_write(136, 0xFF, v);
}

int32_t pmic_r136_bit0_set(uint32_t on) {
  if (!g_flags[F_R136]) return PMIC_NOT_SUPPORTED;
  if (on >= 2) return PMIC_ARG1;
  uint8_t v = 0;
  const int32_t r = pmic_register_read(136, &v);
  if (r != PMIC_OK) return r;
  return pmic_register_write(136, 0xFF, static_cast<uint8_t>((v & ~0x01) | on));
}

int32_t pmic_r73_set(uint32_t channel, uint32_t value) {
  if (!g_flags[F_R73]) return PMIC_NOT_SUPPORTED;
  if (channel >= 3) return PMIC_ARG1;
  if (value > 300) return PMIC_ARG2;
  // The division rounds down to steps of 20: 119 gives 5, and the limit of 300 gives 15, the
  // largest value four bits can hold.
  return field(kR73Regs[channel], 0xF0, 4, value / 20);
}

int32_t pmic_r27_get(uint8_t* out) { return read_bit(F_R27, 27, 4, 0x03, out); }
int32_t pmic_r172_get(uint8_t* out) { return read_bit(F_R172, 172, 6, 0x01, out); }
int32_t pmic_r334_get(uint8_t* out) { return read_bit(F_R334, 334, 0, 0x01, out); }

int32_t pmic_r164_set(uint32_t channel, uint32_t a, uint32_t value) {
  if (!g_flags[F_R164]) return PMIC_NOT_SUPPORTED;
  if (channel >= 3) return PMIC_ARG1;
  if (a >= 2) return PMIC_ARG2;
  // The value has nine bits: bit 8 goes beside a in the first register and the rest into the
  // second. With a 1 and value 0x1A5 the registers receive 3 and 0xA5; higher bits are dropped.
  const int32_t r = field(kR164Regs[channel][0], 0x03, 0, (a << 1) | ((value >> 8) & 1));
  return r != PMIC_OK ? r : pmic_register_write(kR164Regs[channel][1], 0xFF, static_cast<uint8_t>(value));
}

int32_t pmic_r44_set(uint32_t on, uint32_t n) {
  if (!g_flags[F_R44]) return PMIC_NOT_SUPPORTED;
  // The code is n less 2, and n of 0 or 1 also gives 0. For n 1000 the code is 998 (0x3E6): 0xE6
  // goes to register 44 and 3 to bits 4 to 6 of register 45. A code of 2048 or more leaves both
  // parts alone, and only the on bit is written.
  const uint32_t code = n >= 2 ? n - 2 : 0;
  if (code < 2048) {
    int32_t r = pmic_register_write(44, 0xFF, static_cast<uint8_t>(code));
    if (r == PMIC_OK) r = field(45, 0x70, 4, (code >> 8) & 7);
    if (r != PMIC_OK) return r;
  }
  if (on > 1) return PMIC_ARG1;
  return field(45, 0x02, 1, on);
}

int32_t pmic_r28_bit_set(uint32_t on, uint32_t which) {
  // Support comes from the reset-control unit here, so pmic_reset_ctl_init must have accepted the
  // model.
  if (!pmic_reset_ctl_supported()) return PMIC_NOT_SUPPORTED;
  if (on >= 2) return PMIC_ARG1;
  if (which >= 2) return PMIC_ARG2;
  return which == 0 ? field(28, 0x40, 6, on) : field(28, 0x20, 5, on);
}

int32_t pmic_power_on_reason(uint32_t* out) {
  if (out == nullptr) return PMIC_ARG1;
  const uint8_t variant = pmic_reset_ctl_variant();
  // Variant 2 means that no reset-control init has succeeded yet; the answer is then reason 0 with
  // PMIC_OK, without reading the register.
  if (variant == 2) {
    *out = 0;
    return PMIC_OK;
  }
  if (!pmic_reset_ctl_supported() || variant == 1) return PMIC_NOT_SUPPORTED;
  uint8_t v = 0;
  const int32_t r = pmic_register_read(154, &v);
  *out = kPowerOnReason[v & 7];
  return r;
}

int32_t pmic_r152_low_set(uint32_t value) {
  if (value > 2000) return PMIC_ARG1;
  // Rounds up to the next table entry: 300 selects 500 at index 5, written as 0x0A.
  return field(152, 0x0E, 1, first_not_below(kR152Low, 8, value));
}

int32_t pmic_r152_high_set(uint32_t value) {
  if (value > 10256) return PMIC_ARG1;
  // Rounds up likewise: 1000 selects 1352 at index 10, written as 0xA0.
  return field(152, 0xF0, 4, first_not_below(kR152High, 16, value));
}

int32_t pmic_r398_set(uint32_t a, uint32_t b) {
  if (!g_flags[F_MODEL_BLOCK]) return PMIC_NOT_SUPPORTED;
  if (a > 15) return PMIC_ARG1;
  if (b >= 16) return PMIC_ARG2;
  // An a of 15 writes 0xFF whatever b is, though b must still be in range. Otherwise the two share
  // the byte: 3 and 5 give 0x35.
  return pmic_register_write(398, 0xFF, a == 15 ? 0xFF : static_cast<uint8_t>((a << 4) | b));
}

int32_t pmic_model_pair_get(uint32_t index, uint32_t* first, uint32_t* second) {
  const uint8_t model = pmic_get_model();
  // The model is classed before the arguments are checked, so model 12 or one above 14 is refused
  // even with a bad index or null pointers.
  uint32_t cls;
  if (model == 10 || model == 11) cls = 0;
  else if (model == 13 || model == 14) cls = 1;
  else if (model <= 9) cls = 2;
  else return PMIC_NOT_SUPPORTED;
  if (index >= 15) return PMIC_ARG1;
  if (first == nullptr) return PMIC_ARG2;
  if (second == nullptr) return PMIC_ARG3;
  *first = kModelPairs[cls][index][0];
  *second = kModelPairs[cls][index][1];
  return PMIC_OK;
}
