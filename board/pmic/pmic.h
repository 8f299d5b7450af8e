// PMIC library base: the serial bus, the register shadow, masked and banked
// register access, chip detection, the bring-up, and the reset-control bits
// the reboot paths use. Every routine answers a PmicStatus.
//
// Nothing here survives a power cut: the PMIC's registers keep their values
// while the handset has power; the library's shadow and state live in RAM.
#pragma once
#include <stdint.h>

#include "board/pmic/dal.h"

enum PmicStatus : int32_t {
  PMIC_OK = 0,
  PMIC_BUS_ERROR = 1,           // bus failure or register number out of range
  PMIC_ARG1 = 5,                // first..fifth argument out of range
  PMIC_ARG2 = 6,
  PMIC_ARG3 = 7,
  PMIC_ARG4 = 8,
  PMIC_ARG5 = 9,
  PMIC_VALUE_RANGE = 10,
  PMIC_VREG_ID_RANGE = 11,
  PMIC_NOT_SUPPORTED = 12,      // the sub-module's support flag is clear
  PMIC_MODEL_NOT_SUPPORTED = 13,
  PMIC_NO_IRQ_NODE = 15,
  PMIC_UNKNOWN_CHIP = 16,
  PMIC_RTC_STOPPED = 23,
  PMIC_RESOURCE_OWNED = 24,
  PMIC_RESOURCE_OWNED2 = 25,
  PMIC_TABLES_NOT_CHOSEN = 43,
};

constexpr uint32_t PMIC_REGISTER_COUNT = 1024;
constexpr uint8_t PMIC_MODEL_NONE = 15;
constexpr uint8_t PMIC_REVISION_NONE = 255;

// Opens the bus once: attach to "PMIC_SSBI", open, and bring a type-2 bus to
// mode 3. 0 (also when already open), 1 on a kit failure, 12 for a bus type
// the library does not know. A failed open leaves the bus closed, and every
// register access then answers 1; a later call tries again.
int32_t pmic_bus_open();

// Shadow = (shadow & ~mask) | (value & mask), then the whole shadow byte is
// written. 1 for reg >= 1024 (nothing touched) or a failed write (the shadow
// keeps the new value), else 0.
int32_t pmic_register_write(uint32_t reg, uint8_t mask, uint8_t value);
// Reads one byte into the shadow and *out. 1 for reg >= 1024 (nothing
// touched) or a failed read (out and shadow then keep the shadow's value).
int32_t pmic_register_read(uint32_t reg, uint8_t* out);
// The device's write-byte operation itself (0 or the kit's result).
int32_t pmic_register_write_byte(DalClientHandle h, uint32_t reg, uint8_t value);
// Select bank, read it back, write the field with the write bit (0x80):
// 5 for bank > 7, 6 for reg >= 1024, 1 when any step failed, else 0.
int32_t pmic_bank_write(uint32_t bank, uint32_t reg, uint8_t mask, uint8_t value);
// Select bank under mask 0xF0, then read the register (that bank's byte).
int32_t pmic_bank_read(uint32_t reg, uint32_t bank, uint8_t* out);
// The device's six-argument operation; 1 when it fails, else 0.
int32_t pmic_bus_op(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

// Reads register 2 (and 232 for h = 15): 0, 1 on a read failure, 16 for an
// unrecognised chip (model and revision then stay as they were).
int32_t pmic_detect();
uint8_t pmic_get_model();
uint8_t pmic_get_revision();
// The last value written to or read from reg (0 for reg >= 1024).
uint8_t pmic_shadow(uint32_t reg);
// Reads every register 1..1023 but the clear-on-read 328..332; 1 when any
// read failed, else 0.
int32_t pmic_prime_shadow();

// Bus open, detection, shadow, boot register script, regulator tables,
// sub-modules, regulator 20 on. 0, or the first failure of bus open,
// detection or shadow priming (nothing further is done then).
int32_t pmic_init();
// Bring-ups the update flow does not use.
int32_t pmic_init_alt_a();
int32_t pmic_init_alt_b();

// Register 28 bit 3 / register 43 bit 2: set for 1, clear for 0; 12 when the
// model has no reset control, 5 for any other argument.
int32_t pmic_reset_ctl_set(uint32_t on);
int32_t pmic_reset_ctl2_set(uint32_t on);
int32_t pmic_reset_ctl_init(uint8_t model);
int32_t pmic_reset_ctl2_init(uint8_t model);
// 2 before pmic_reset_ctl_init, then 0 for model 13 and 1 for model 14.
uint8_t pmic_reset_ctl_variant();
bool pmic_reset_ctl_supported();
// Answers 0 and changes nothing.
int32_t pmic_stub_ok();
// Does nothing.
void pmic_reset_hook();
