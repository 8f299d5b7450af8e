// PMIC regulators: 37 regulators by VregId 0..36, levels in millivolts and
// on/off by a 64-bit VregMask. Every routine with a VregId answers 43 before
// the tables are chosen, 11 for an id above 36 and 12 for a kind it does not
// handle; register failures answer 1.
#pragma once
#include <stdint.h>

constexpr uint32_t VREG_COUNT = 37;

// Sets the level (kinds 0, 1, 2). 10 outside the regulator's limits.
int32_t pmic_regulator_set_mv(uint32_t id, int16_t mv);
// Reads the level back into *mv (left as it was when the read fails).
int32_t pmic_regulator_get_mv(uint32_t id, int16_t* mv);
// Switches every regulator of the mask on (on == 1) or off. A regulator's
// mask bit is set only when it was switched on; kind-4 ids answer 11 and are
// skipped. The answer is the last non-zero status met, else 0.
int32_t pmic_regulator_switch(uint32_t on, uint32_t mask_low, uint32_t mask_high);
// Chooses the tables for the chip and takes over the enable state: 13 for a
// model other than 13 (no tables then), else the largest status met.
int32_t pmic_regulator_tables_select(uint8_t model, uint8_t revision);
int32_t pmic_regulator_pulldown_set(uint32_t on, uint32_t id);
// Kind-1 regulator with a mode state only (else 12); 0 when unchanged.
int32_t pmic_regulator_mode_set(uint32_t id, uint32_t mode);
// The regulators this layer switched on.
uint64_t pmic_regulator_mask_get();

// Routines the update flow does not use.
int32_t pmic_regulator_bit5_get(uint8_t* out, uint32_t id);
int32_t pmic_regulator_bank_write(uint32_t id, uint32_t bank, uint8_t mask, uint8_t value);
int32_t pmic_regulator_field_get(uint32_t id, uint8_t* out);
int32_t pmic_regulator_ctrl_bit_set(uint32_t id, uint32_t bit, uint32_t on);
int32_t pmic_regulator_timing_set(uint32_t id, uint32_t mode, float a, float b);
int32_t pmic_vreg_k0_b3_on(uint32_t id);
int32_t pmic_vreg_k0_b3_off(uint32_t id);
int32_t pmic_vreg_k0_b0_set(uint32_t on, uint32_t id);
int32_t pmic_vreg_k1_b7_low_set(uint32_t id, uint32_t v);
int32_t pmic_vreg_k1_b7_high_set(uint32_t id, uint32_t v);
int32_t pmic_vreg_k1_b3_set(uint32_t id, uint32_t on);
