// The PMIC's general-purpose pins: one banked control register per pin.
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_peripherals.h"

namespace {

// Drives the chip's pins through one register each, at 0x150 plus the pin number, where several
// banks of fields share the one address. pmic_gpio_init sets the support flag and pin count that
// check_pin tests, so until it has run the setters answer PMIC_NOT_SUPPORTED. Single-field setters
// pass through setter and the config routines through run_steps; both end in bank_field, which
// selects a bank, reads it and then writes one field.
constexpr uint32_t kPinRegBase = 0x150;

bool g_supported;
uint32_t g_pin_count;

// Select the bank (read back its byte), then write the field with the write
// bit and the bank number.
int32_t bank_field(uint32_t pin, uint32_t bank, uint8_t field_mask, uint32_t shift, uint32_t value) {
  const uint32_t reg = kPinRegBase + pin;
  uint8_t current = 0;
  const int32_t r = pmic_gpio_bank_read(reg, bank, &current);
  if (r != PMIC_OK) return r;
  // Bits outside the mask come from the register shadow, which the bank read above has just filled
  // with this bank's byte. Without that read, bits of the bank used last would be written here.
  // Example: pin 3, bank 1, mask 0x0C, shift 2, value 2 writes register 0x153 with mask 0xFC and
  // value 0x98.
  return pmic_register_write(reg, static_cast<uint8_t>(0xF0 | field_mask),
                             static_cast<uint8_t>(0x80 | (bank << 4) | ((value << shift) & field_mask)));
}

int32_t check_pin(uint32_t pin) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  return pin < g_pin_count ? PMIC_OK : PMIC_ARG1;
}

int32_t setter(uint32_t pin, uint32_t value, uint32_t limit, uint32_t bank, uint8_t mask, uint32_t shift) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (value >= limit) return PMIC_ARG2;
  return bank_field(pin, bank, mask, shift, value);
}

// Runs composite steps in order; the answer is the last step's.
struct Step {
  uint32_t bank;
  uint8_t mask;
  uint32_t shift;
  uint32_t value;
};

int32_t run_steps(uint32_t pin, const Step* steps, uint32_t n) {
  int32_t r = PMIC_OK;
  for (uint32_t i = 0; i < n; i++) r = bank_field(pin, steps[i].bank, steps[i].mask, steps[i].shift, steps[i].value);
  return r;
}

}  // namespace

int32_t pmic_gpio_init(uint8_t model) {
  g_supported = model == 13 || model == 14;
  // Pins count from 0, so model 14 takes 0 to 3 and pin 4 answers PMIC_ARG1.
  g_pin_count = model == 13 ? 40 : model == 14 ? 4 : 0;
  return g_supported ? PMIC_OK : PMIC_MODEL_NOT_SUPPORTED;
}

uint32_t pmic_gpio_supported() { return g_supported ? 1 : 0; }

int32_t pmic_gpio_bank_read(uint32_t reg, uint32_t bank, uint8_t* out) { return pmic_bank_read(reg, bank, out); }

int32_t pmic_gpio_set_b0_bit0(uint32_t pin, uint32_t v) { return setter(pin, v & 1, 2, 0, 0x01, 0); }
int32_t pmic_gpio_set_b0_bits1(uint32_t pin, uint32_t v) { return setter(pin, v, 8, 0, 0x0E, 1); }
int32_t pmic_gpio_set_b1_bit0(uint32_t pin, uint32_t v) { return setter(pin, v & 1, 2, 1, 0x01, 0); }
int32_t pmic_gpio_set_b1_bit1(uint32_t pin, uint32_t v) { return setter(pin, v, 2, 1, 0x02, 1); }
int32_t pmic_gpio_set_b1_bits2(uint32_t pin, uint32_t v) { return setter(pin, v, 4, 1, 0x0C, 2); }
// The three-bit field could hold 7, but the limit refuses 6 and 7 with PMIC_ARG2.
int32_t pmic_gpio_set_b2_bits1(uint32_t pin, uint32_t v) { return setter(pin, v, 6, 2, 0x0E, 1); }
int32_t pmic_gpio_set_b3_bit0(uint32_t pin, uint32_t v) { return setter(pin, v, 2, 3, 0x01, 0); }
int32_t pmic_gpio_set_b3_bits2(uint32_t pin, uint32_t v) { return setter(pin, v, 4, 3, 0x0C, 2); }
int32_t pmic_gpio_set_b4_bits1(uint32_t pin, uint32_t v) { return setter(pin, v, 8, 4, 0x0E, 1); }

int32_t pmic_gpio_config_c(uint32_t pin, uint32_t v) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (v >= 8) return PMIC_ARG2;
  // Steps on the same bank add up, because each one reads the bank again before writing. With v =
  // 5, bank 0 gets 0x0A and then bit 0, so its low four bits end as 0x0B.
  const Step steps[] = {{0, 0x0E, 1, v}, {0, 0x01, 0, 1}, {1, 0x0C, 2, 2}, {1, 0x02, 1, 0},
                        {1, 0x01, 0, 1}, {3, 0x0C, 2, 1}, {3, 0x01, 0, 0}, {4, 0x0E, 1, 0}};
  return run_steps(pin, steps, 8);
}

int32_t pmic_gpio_config_a(uint32_t pin, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  // Every range is tested before the first step, so a refused call leaves the pin's register
  // untouched.
  if (a >= 6) return PMIC_ARG2;
  if (b >= 8) return PMIC_ARG3;
  if (c >= 4) return PMIC_ARG4;
  if (d >= 8) return PMIC_ARG5;
  const Step steps[] = {{0, 0x0E, 1, b}, {0, 0x01, 0, 1}, {1, 0x0C, 2, 0}, {1, 0x02, 1, 0}, {1, 0x01, 0, 0},
                        {2, 0x0E, 1, a}, {3, 0x0C, 2, c}, {3, 0x01, 0, 0}, {4, 0x0E, 1, d}};
  return run_steps(pin, steps, 9);
}

int32_t pmic_gpio_config_b(uint32_t pin, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (a >= 2) return PMIC_ARG2;
  if (b >= 8) return PMIC_ARG3;
  if (c >= 8) return PMIC_ARG4;
  if (d >= 4) return PMIC_ARG5;
  // The arguments do not follow bank order: c goes to bank 4 and d to bank 3. e is cut to its low
  // bit, not refused.
  const Step steps[] = {{0, 0x0E, 1, b}, {0, 0x01, 0, 1}, {1, 0x0C, 2, 2}, {1, 0x02, 1, a},
                        {1, 0x01, 0, e & 1}, {3, 0x0C, 2, d}, {3, 0x01, 0, 0}, {4, 0x0E, 1, c}};
  return run_steps(pin, steps, 8);
}

// Needs room for nine bytes at out. A failed bank read does not stop the loop: that bank's byte
// then comes from the shadow, all nine bytes are still filled, and the answer is PMIC_BUS_ERROR.
int32_t pmic_gpio_get_config(uint32_t pin, uint8_t* out) {
  const int32_t r = check_pin(pin);
  if (r != PMIC_OK) return r;
  if (out == nullptr) return PMIC_ARG2;
  uint8_t bank[8] = {};
  int32_t status = PMIC_OK;
  for (uint32_t b = 0; b < 8; b++)
    if (pmic_bank_read(kPinRegBase + pin, b, &bank[b]) != PMIC_OK) status = PMIC_BUS_ERROR;
  out[0] = (bank[1] >> 2) & 3;
  out[1] = (bank[0] >> 1) & 7;
  out[2] = bank[0] & 1;
  out[3] = (bank[1] >> 1) & 1;
  out[4] = (bank[3] >> 2) & 3;
  out[5] = (bank[2] >> 1) & 7;
  out[6] = (bank[4] >> 1) & 7;
  out[7] = (bank[3] >> 1) & 1;
  out[8] = bank[3] & 1;
  return status;
}

int32_t pmic_gpio_r460_set(uint32_t v) {
  if (!g_supported) return PMIC_NOT_SUPPORTED;
  if (v >= 4) return PMIC_ARG1;
  return pmic_register_write(460, 0x60, static_cast<uint8_t>(v << 5));
}
