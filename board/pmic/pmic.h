// PMIC library: bring-up and the reset-control bits the reboot paths use.
#pragma once
#include <stdint.h>

// 0 success; otherwise a PmicStatus.
int32_t pmic_init();
// Register 28 bit 3 / register 43 bit 2: set for 1, clear for 0.
int32_t pmic_reset_ctl_set(uint32_t on);
int32_t pmic_reset_ctl2_set(uint32_t on);
// Answers 0 and changes nothing.
int32_t pmic_stub_ok();
// Does nothing.
void pmic_reset_hook();
