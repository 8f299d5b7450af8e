// The eight-channel block: register 323 selects the channel that registers
// 316 to 322 address.
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_peripherals.h"

namespace {

// Programs eight channels that share one set of registers, so a channel is first chosen in
// register 323 and its fields are then written at 316 to 322. Most setters check the support flag,
// the channel and the value, then select, then write, and stop at the first failure. Registers 324
// and 327 carry the channel in their own bits and need no selection, while 325 and 326 form a
// window onto indexed entries of the selected channel. Requested values that are not in a table
// are rounded up to the next entry.
bool g_supported;

constexpr uint16_t kIndexTable[16] = {0, 1, 2, 3, 4, 6, 8, 16, 18, 24, 32, 36, 64, 128, 256, 512};

// The 57 steps of the pair registers.
struct StepTable {
  uint16_t v[57];
};
// Builds 16 + 22 + 7 + 1 + 11 = 57 entries in ascending order, which first_not_below depends on.
constexpr StepTable make_steps() {
  StepTable t{};
  uint32_t n = 0;
  for (uint16_t i = 1; i <= 16; i++) t.v[n++] = i;
  const uint16_t mid[] = {23, 28, 31, 42, 47, 56, 63, 83, 94, 111, 125, 167, 188, 222, 250, 333, 375, 500, 667, 750,
                          800, 900};
  for (uint16_t m : mid) t.v[n++] = m;
  for (uint16_t i = 1000; i <= 1600; i += 100) t.v[n++] = i;
  t.v[n++] = 1800;
  for (uint16_t i = 2000; i <= 7000; i += 500) t.v[n++] = i;
  return t;
}
constexpr StepTable kSteps = make_steps();
// A missing entry would leave the last element 0 and fail here; one too many would write past the
// array, which a constant expression does not allow.
static_assert(kSteps.v[56] == 7000);

// Answers the index of the first entry at or above value, starting at from. The search stops at
// the last index, so a value above the whole table gets the last entry and the result is always a
// usable index.
uint32_t first_not_below(const uint16_t* t, uint32_t from, uint32_t count, uint32_t value) {
  uint32_t i = from;
  while (i + 1 < count && t[i] < value) i++;
  return i;
}

// Support flag, channel range, then the selection.
int32_t enter(uint32_t channel) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  if (channel >= 8) return PMIC_ARG1;
  // If the selection fails, callers must not go on: their write would land on the channel selected
  // before.
  return pmic_r316_select(channel);
}

int32_t set_bit(uint32_t channel, uint32_t reg, uint32_t bit, uint32_t on) {
  const int32_t r = enter(channel);
  if (r != PMIC_OK) return r;
  // Only the value 1 sets the bit; 0 and any other number clear it.
  return pmic_register_write(reg, static_cast<uint8_t>(1u << bit), on == 1 ? static_cast<uint8_t>(1u << bit) : 0);
}

int32_t set_field(uint32_t channel, uint32_t reg, uint8_t mask, uint32_t shift, uint32_t value) {
  const int32_t r = enter(channel);
  if (r != PMIC_OK) return r;
  return pmic_register_write(reg, mask, static_cast<uint8_t>(value << shift));
}

}  // namespace

int32_t pmic_r316_init(uint8_t model, uint8_t) {
  g_supported = model == 13;
  return g_supported ? PMIC_OK : PMIC_NOT_SUPPORTED;
}

int32_t pmic_r316_select(uint32_t channel) {
  // Keeps the low three bits without a range check; the callers refuse channels of 8 and up
  // themselves.
  return pmic_register_write(323, 0x07, static_cast<uint8_t>(channel & 7));
}

int32_t pmic_r316_set_index(uint32_t channel, uint32_t value) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  if (channel >= 8) return PMIC_ARG1;
  if (value >= 512) return PMIC_ARG2;
  const int32_t r = pmic_r316_select(channel);
  if (r != PMIC_OK) return r;
  // The search starts at index 1, so value 0 gives index 1, not 0. Value 100 stops at 128, index
  // 13, and writes 0xD0; 511 takes the last entry, index 15, and writes 0xF0.
  return pmic_register_write(316, 0xF0, static_cast<uint8_t>(first_not_below(kIndexTable, 1, 16, value) << 4));
}

int32_t pmic_r316_bit3(uint32_t c, uint32_t on) { return set_bit(c, 316, 3, on); }
int32_t pmic_r316_bit2(uint32_t c, uint32_t on) { return set_bit(c, 316, 2, on); }
int32_t pmic_r316_bit1(uint32_t c, uint32_t on) { return set_bit(c, 316, 1, on); }
int32_t pmic_r316_bit0(uint32_t c, uint32_t on) { return set_bit(c, 316, 0, on); }
int32_t pmic_r317_bit7(uint32_t c, uint32_t on) { return set_bit(c, 317, 7, on); }
int32_t pmic_r317_bit6(uint32_t c, uint32_t on) { return set_bit(c, 317, 6, on); }
int32_t pmic_r318_bit7(uint32_t c, uint32_t on) { return set_bit(c, 318, 7, on); }
int32_t pmic_r318_bit6(uint32_t c, uint32_t on) { return set_bit(c, 318, 6, on); }
int32_t pmic_r321_bit0(uint32_t c, uint32_t on) { return set_bit(c, 321, 0, on); }

int32_t pmic_r317_set_pair(uint32_t channel, uint32_t hi, uint32_t lo) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  if (channel >= 8) return PMIC_ARG1;
  if (hi > 64) return PMIC_ARG2;
  if (lo > 64) return PMIC_ARG3;
  int32_t r = pmic_r316_select(channel);
  if (r == PMIC_OK) r = pmic_register_write(317, 0x3F, static_cast<uint8_t>(lo));
  if (r == PMIC_OK) r = pmic_register_write(318, 0x3F, static_cast<uint8_t>(hi));
  return r;
}

int32_t pmic_r321_set_pair(uint32_t channel, uint32_t a, uint32_t b) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  if (channel >= 8) return PMIC_ARG1;
  if (a < 1 || a > 7000) return PMIC_ARG2;
  if (b < 1 || b > 7000) return PMIC_ARG3;
  int32_t r = pmic_r316_select(channel);
  // The table index, not the value, goes into bits 2 to 7. a = 20 rounds up to 23 at index 16 and
  // writes 64; 7000 is index 56 and writes 224, which still fits the byte.
  if (r == PMIC_OK) r = pmic_register_write(321, 0xFC, static_cast<uint8_t>(first_not_below(kSteps.v, 0, 57, a) << 2));
  if (r == PMIC_OK) r = pmic_register_write(322, 0xFC, static_cast<uint8_t>(first_not_below(kSteps.v, 0, 57, b) << 2));
  return r;
}

int32_t pmic_r319_set_value(uint32_t channel, uint32_t value) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  if (channel >= 8) return PMIC_ARG1;
  if (value >= 512) return PMIC_ARG2;
  int32_t r = pmic_r316_select(channel);
  // The nine-bit value is split: 300 puts 0x2C here and its bit 8 into bit 7 of register 320.
  if (r == PMIC_OK) r = pmic_register_write(319, 0xFF, static_cast<uint8_t>(value));
  if (r == PMIC_OK) r = pmic_register_write(320, 0x80, static_cast<uint8_t>((value >> 8) << 7));
  return r;
}

int32_t pmic_r320_set_bits5(uint32_t channel, uint32_t v) {
  // A value outside 1 to 3 is written as 0, not refused; 2 becomes 0x40.
  return set_field(channel, 320, 0x60, 5, v >= 1 && v <= 3 ? v : 0);
}

int32_t pmic_r320_set_bits2(uint32_t channel, uint32_t v) {
  // Only 3, 5 and 6 have codes of their own, 1, 2 and 3; every other value is written as code 0.
  // So 5 writes 0x08.
  return set_field(channel, 320, 0x0C, 2, v == 3 ? 1 : v == 5 ? 2 : v == 6 ? 3 : 0);
}

int32_t pmic_r320_set_bits0(uint32_t channel, uint32_t v) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  if (channel >= 8) return PMIC_ARG1;
  if (v > 7) return PMIC_ARG2;
  // Values up to 7 are accepted but only the low two bits count, so 5 writes 1.
  return set_field(channel, 320, 0x03, 0, v & 3);
}

int32_t pmic_r327_set(uint32_t channel, uint32_t v) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  if (channel >= 8) return PMIC_ARG1;
  if (v >= 3) return PMIC_ARG2;
  // The channel sits in bits 0 to 2 and v above it: channel 4 with v = 2 writes 0x14.
  return pmic_register_write(327, 0x3F, static_cast<uint8_t>(channel | (v << 3)));
}

int32_t pmic_r324_enable(uint32_t channel, uint32_t on) {
  if (channel >= 8) return PMIC_ARG1;
  const uint8_t bit = static_cast<uint8_t>(1u << channel);
  // One bit per channel, so channel 5 uses 0x20; here any nonzero on sets it.
  return pmic_register_write(324, bit, on ? bit : 0);
}

int32_t pmic_r325_write_entry(uint32_t channel, uint32_t index, uint32_t value) {
  if (channel >= 8) return PMIC_ARG1;
  if (index >= 64) return PMIC_ARG2;
  if (value >= 512) return PMIC_ARG3;
  int32_t r = pmic_r316_select(channel);
  if (r == PMIC_OK) r = pmic_register_write(325, 0xFF, static_cast<uint8_t>(value));
  // The low byte goes to 325 first; this write then gives the index in bits 0 to 5 and the value's
  // bit 8 in bit 7. Index 5 with value 300 writes 0x2C and then 0x85.
  if (r == PMIC_OK) r = pmic_register_write(326, 0xBF, static_cast<uint8_t>(index | ((value >> 8) << 7)));
  return r;
}

int32_t pmic_r325_read_entry(uint32_t channel, uint32_t index, uint32_t* out) {
  if (channel >= 8) return PMIC_ARG1;
  if (index >= 64) return PMIC_ARG2;
  if (out == nullptr) return PMIC_ARG3;
  int32_t r = pmic_r316_select(channel);
  // The index has to be written, with bit 6 set, before the two reads that fetch the entry. Once
  // the arguments pass, *out is written even on failure, and is 0 if the selection failed.
  if (r == PMIC_OK) r = pmic_register_write(326, 0x7F, static_cast<uint8_t>(index | 0x40));
  uint8_t lo = 0, hi = 0;
  if (r == PMIC_OK) r = pmic_register_read(325, &lo);
  if (r == PMIC_OK) r = pmic_register_read(326, &hi);
  *out = static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 8);
  return r;
}

// Runs the setters on channels 0 and 4 without stopping at a failure. It writes real registers and
// does not restore them, so both channels keep the last values.
int32_t pmic_r316_exercise() {
  int32_t r = PMIC_OK;
  const uint32_t channels[] = {0, 4};
  const uint32_t values[] = {0, 5, 100, 511};
  for (uint32_t c : channels) {
    for (uint32_t v : values) r |= pmic_r316_set_index(c, v);
    for (uint32_t on = 0; on < 2; on++) {
      r |= pmic_r316_bit3(c, on) | pmic_r316_bit2(c, on) | pmic_r316_bit1(c, on) | pmic_r316_bit0(c, on);
      r |= pmic_r317_bit7(c, on) | pmic_r317_bit6(c, on) | pmic_r318_bit7(c, on) | pmic_r318_bit6(c, on);
      r |= pmic_r321_bit0(c, on);
    }
    r |= pmic_r317_set_pair(c, 64, 0) | pmic_r321_set_pair(c, 1, 7000) | pmic_r319_set_value(c, 300);
    for (uint32_t v = 0; v <= 7; v++) r |= pmic_r320_set_bits5(c, v) | pmic_r320_set_bits2(c, v) | pmic_r320_set_bits0(c, v);
    r |= pmic_r327_set(c, 2);
  }
  // Statuses OR-ed together no longer name one error, so any nonzero mix becomes PMIC_BUS_ERROR,
  // even when the cause is an unsupported model.
  return r != 0 ? PMIC_BUS_ERROR : PMIC_OK;
}
