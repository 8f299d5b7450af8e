// The two reset-control bits the reboot paths set or clear.
#include "board/pmic/pmic.h"

namespace {

// Sets or clears one bit in each of registers 28 and 43. Each bit has its own support flag, which
// the matching init routine must raise for model 13 or 14 before the setter touches the bus.
constexpr uint32_t kResetCtlReg = 28;
constexpr uint8_t kResetCtlMask = 0x08;
constexpr uint32_t kResetCtl2Reg = 43;
constexpr uint8_t kResetCtl2Mask = 0x04;

bool g_ctl_supported;
bool g_ctl2_supported;
// The value 2 lasts until pmic_reset_ctl_init accepts a model, then becomes 0 for model 13 or 1
// for 14; pmic_power_on_reason relies on this distinction.
uint8_t g_variant = 2;

int32_t set_bit(bool supported, uint32_t on, uint32_t reg, uint8_t mask) {
  if (!supported) return PMIC_NOT_SUPPORTED;
  if (on > 1) return PMIC_ARG1;
  return pmic_register_write(reg, mask, on ? mask : 0);
}

}  // namespace

int32_t pmic_reset_ctl_init(uint8_t model) {
  g_ctl_supported = model == 13 || model == 14;
  if (!g_ctl_supported) return PMIC_NOT_SUPPORTED;
  g_variant = model == 13 ? 0 : 1;
  return PMIC_OK;
}

int32_t pmic_reset_ctl2_init(uint8_t model) {
  g_ctl2_supported = model == 13 || model == 14;
  return g_ctl2_supported ? PMIC_OK : PMIC_NOT_SUPPORTED;
}

uint8_t pmic_reset_ctl_variant() { return g_variant; }
bool pmic_reset_ctl_supported() { return g_ctl_supported; }

int32_t pmic_reset_ctl_set(uint32_t on) { return set_bit(g_ctl_supported, on, kResetCtlReg, kResetCtlMask); }
int32_t pmic_reset_ctl2_set(uint32_t on) { return set_bit(g_ctl2_supported, on, kResetCtl2Reg, kResetCtl2Mask); }

int32_t pmic_stub_ok() { return PMIC_OK; }
void pmic_reset_hook() {}
