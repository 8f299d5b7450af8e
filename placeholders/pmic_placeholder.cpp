// PLACEHOLDER for the PMIC library and the DAL kit until their modules land:
// the PMIC never comes up (pmic_init answers 1, bus error), so platform_ready
// stays 0 and the reboot paths skip it. Delete this file when board/pmic/
// provides them.
#include "board/pmic/dal.h"
#include "board/pmic/pmic.h"

int32_t pmic_init() { return 1; }
int32_t pmic_reset_ctl_set(uint32_t) { return 1; }
int32_t pmic_reset_ctl2_set(uint32_t) { return 1; }
int32_t pmic_stub_ok() { return 0; }
void pmic_reset_hook() {}

int32_t dal_env_init(uint32_t) { return 0; }
