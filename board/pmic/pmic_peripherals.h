// PMIC sub-modules beside the base and the regulators: per-model setters,
// general-purpose pins, multi-purpose pins, the eight-channel block, the
// real-time clock and the interrupt manager. Every routine answers a
// PmicStatus: 12 when its sub-module's support flag is clear, then 5..9 for
// its first..fifth argument out of range, then the register access's result.
#pragma once
#include <stdint.h>

// Init routines: set the flag and answer 0 for a supported model, else clear
// it and answer 12 (13 for the pin and multi-purpose pin modules).
int32_t pmic_gpio_init(uint8_t model);
int32_t pmic_r236_init(uint8_t model);
int32_t pmic_r71_init(uint8_t model);
int32_t pmic_model_block_init(uint8_t model);
int32_t pmic_r44_init(uint8_t model);
int32_t pmic_r172_init(uint8_t model);
int32_t pmic_mpp_init(uint8_t model, uint8_t revision);
int32_t pmic_r206_init(uint8_t model);
int32_t pmic_r123_init(uint8_t model);
int32_t pmic_r12_init(uint8_t model);
int32_t pmic_r202_init(uint8_t model);
int32_t pmic_r160_init(uint8_t model);
int32_t pmic_r175_init(uint8_t model);
int32_t pmic_r200_init(uint8_t model);
int32_t pmic_r74_init(uint8_t model);
int32_t pmic_r72_init(uint8_t model);
int32_t pmic_r334_init(uint8_t model);
int32_t pmic_r73_init(uint8_t model);
int32_t pmic_r47_init(uint8_t model);
int32_t pmic_r164_init(uint8_t model);
int32_t pmic_r136_init(uint8_t model);
int32_t pmic_r27_init(uint8_t model);
int32_t pmic_r316_init(uint8_t model, uint8_t revision);

// Model-dependent setters and getters.
int32_t pmic_r160_set_a(uint32_t channel, uint32_t a, uint32_t b);
int32_t pmic_r160_set_b(uint32_t channel, uint32_t a, uint32_t b);
int32_t pmic_r236_set(uint32_t on, uint32_t level);
int32_t pmic_r136_bit1_set(uint32_t value);
int32_t pmic_r136_bit0_set(uint32_t on);
int32_t pmic_r73_set(uint32_t channel, uint32_t value);
int32_t pmic_r27_get(uint8_t* out);
int32_t pmic_r164_set(uint32_t channel, uint32_t a, uint32_t value);
int32_t pmic_r172_get(uint8_t* out);
int32_t pmic_r44_set(uint32_t on, uint32_t n);
int32_t pmic_r28_bit_set(uint32_t on, uint32_t which);
int32_t pmic_power_on_reason(uint32_t* out);
int32_t pmic_r152_low_set(uint32_t value);
int32_t pmic_r152_high_set(uint32_t value);
int32_t pmic_r334_get(uint8_t* out);
int32_t pmic_r398_set(uint32_t a, uint32_t b);
int32_t pmic_model_pair_get(uint32_t index, uint32_t* first, uint32_t* second);

// General-purpose pins (pin below the pin count, else 5).
int32_t pmic_gpio_bank_read(uint32_t reg, uint32_t bank, uint8_t* out);
int32_t pmic_gpio_set_b0_bit0(uint32_t pin, uint32_t value);
int32_t pmic_gpio_set_b0_bits1(uint32_t pin, uint32_t value);
int32_t pmic_gpio_set_b1_bit0(uint32_t pin, uint32_t value);
int32_t pmic_gpio_set_b1_bit1(uint32_t pin, uint32_t value);
int32_t pmic_gpio_set_b1_bits2(uint32_t pin, uint32_t value);
int32_t pmic_gpio_set_b2_bits1(uint32_t pin, uint32_t value);
int32_t pmic_gpio_set_b3_bit0(uint32_t pin, uint32_t value);
int32_t pmic_gpio_set_b3_bits2(uint32_t pin, uint32_t value);
int32_t pmic_gpio_set_b4_bits1(uint32_t pin, uint32_t value);
int32_t pmic_gpio_config_a(uint32_t pin, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int32_t pmic_gpio_config_b(uint32_t pin, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
int32_t pmic_gpio_config_c(uint32_t pin, uint32_t v);
// out[9]: b1 bits 2-3, b0 bits 1-3, b0 bit 0, b1 bit 1, b3 bits 2-3, b2 bits 1-3, b4 bits 1-3, b3 bit 1, b3 bit 0.
int32_t pmic_gpio_get_config(uint32_t pin, uint8_t* out);
int32_t pmic_gpio_r460_set(uint32_t v);
uint32_t pmic_gpio_supported();

// Multi-purpose pins 0..11.
uint32_t pmic_mpp_valid(uint32_t pin);
int32_t pmic_mpp_config_a(uint32_t pin, uint32_t level_index, uint32_t control);
int32_t pmic_mpp_config_b(uint32_t pin, uint32_t level);
int32_t pmic_mpp_config_c(uint32_t pin, uint32_t level, uint32_t control);
int32_t pmic_mpp_config_d(uint32_t pin, uint32_t level);
// out[3]: type, level, control.
int32_t pmic_mpp_get_config(uint32_t pin, uint8_t* out);
int32_t pmic_mpp_claim(uint32_t pin, uint8_t byte);
int32_t pmic_mpp_slot_set(uint32_t pin, uint32_t slot);
int32_t pmic_mpp_set_bitmaps(uint32_t pin, const uint32_t* a, uint32_t count_a, const uint32_t* b, uint32_t count_b);
int32_t pmic_mpp_set_bitmaps_a(uint32_t pin, const uint32_t* a, uint32_t count_a, const uint32_t* b,
                               uint32_t count_b);
int32_t pmic_mpp_set_bitmaps_b(uint32_t pin, const uint32_t* a, uint32_t count_a, const uint32_t* b,
                               uint32_t count_b);
int32_t pmic_mpp_mark(uint32_t pin);
int32_t pmic_mpp_set_flag(uint32_t pin, uint8_t byte);
// The pin's six-word record (nullptr for an invalid pin index).
const uint32_t* pmic_mpp_record(uint32_t pin);

// Eight-channel block, registers 316 to 327.
int32_t pmic_r316_select(uint32_t channel);
int32_t pmic_r316_set_index(uint32_t channel, uint32_t value);
int32_t pmic_r316_bit3(uint32_t channel, uint32_t on);
int32_t pmic_r316_bit2(uint32_t channel, uint32_t on);
int32_t pmic_r316_bit1(uint32_t channel, uint32_t on);
int32_t pmic_r316_bit0(uint32_t channel, uint32_t on);
int32_t pmic_r317_bit7(uint32_t channel, uint32_t on);
int32_t pmic_r317_bit6(uint32_t channel, uint32_t on);
int32_t pmic_r317_set_pair(uint32_t channel, uint32_t hi, uint32_t lo);
int32_t pmic_r321_set_pair(uint32_t channel, uint32_t a, uint32_t b);
int32_t pmic_r318_bit7(uint32_t channel, uint32_t on);
int32_t pmic_r318_bit6(uint32_t channel, uint32_t on);
int32_t pmic_r319_set_value(uint32_t channel, uint32_t value);
int32_t pmic_r320_set_bits5(uint32_t channel, uint32_t v);
int32_t pmic_r320_set_bits2(uint32_t channel, uint32_t v);
int32_t pmic_r320_set_bits0(uint32_t channel, uint32_t v);
int32_t pmic_r321_bit0(uint32_t channel, uint32_t on);
int32_t pmic_r327_set(uint32_t channel, uint32_t v);
int32_t pmic_r324_enable(uint32_t channel, uint32_t on);
int32_t pmic_r325_write_entry(uint32_t channel, uint32_t index, uint32_t value);
int32_t pmic_r325_read_entry(uint32_t channel, uint32_t index, uint32_t* out);
int32_t pmic_r316_exercise();

// Real-time clock and interrupt manager: their support flags are never set
// in this system, so every routine answers 12 without touching the bus.
struct PmicRtcTime {
  uint32_t counter;
};
using PmicIrqHandler = void (*)(void* arg);
int32_t pmic_rtc_write(const PmicRtcTime* time);
int32_t pmic_rtc_read(PmicRtcTime* time);
int32_t pmic_rtc_alarm_write(const void* first, const PmicRtcTime* time);
int32_t pmic_rtc_alarm_read(const void* first, PmicRtcTime* time);
int32_t pmic_rtc_alarm_status(uint8_t* out);
int32_t pmic_rtc_r42_set(uint32_t value);
int32_t pmic_rtc_r42_get(uint8_t* out);
int32_t pmic_rtc_r121_set();
int32_t pmic_rtc_preserve_write();
int32_t pmic_irq_config(uint32_t irq, uint32_t trigger, uint32_t bank);
int32_t pmic_irq_install(uint32_t irq, PmicIrqHandler handler, void* arg, uint32_t trigger, uint32_t bank);
int32_t pmic_irq_uninstall(uint32_t irq, PmicIrqHandler handler, uint32_t bank);
int32_t pmic_irq_clear(uint32_t irq, uint32_t bank);
int32_t pmic_irq_status(uint32_t irq, uint8_t* out, uint32_t bank);
int32_t pmic_irq_pending(uint32_t irq, uint8_t* out, uint32_t bank);
int32_t pmic_irq_mask_set(uint32_t irq, uint32_t which);
int32_t pmic_irq_mask_clear(uint32_t irq, uint32_t which);
