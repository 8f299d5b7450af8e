// Real-time clock and interrupt manager. This system never enables either
// (no init routine of theirs runs), so each routine answers that the
// sub-module is not supported and leaves the bus alone.
#include "board/pmic/pmic.h"
#include "board/pmic/pmic_peripherals.h"

int32_t pmic_rtc_write(const PmicRtcTime*) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_rtc_read(PmicRtcTime*) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_rtc_alarm_write(const void*, const PmicRtcTime*) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_rtc_alarm_read(const void*, PmicRtcTime*) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_rtc_alarm_status(uint8_t*) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_rtc_r42_set(uint32_t) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_rtc_r42_get(uint8_t*) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_rtc_r121_set() { return PMIC_NOT_SUPPORTED; }
int32_t pmic_rtc_preserve_write() { return PMIC_NOT_SUPPORTED; }
int32_t pmic_irq_config(uint32_t, uint32_t, uint32_t) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_irq_install(uint32_t, PmicIrqHandler, void*, uint32_t, uint32_t) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_irq_uninstall(uint32_t, PmicIrqHandler, uint32_t) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_irq_clear(uint32_t, uint32_t) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_irq_status(uint32_t, uint8_t*, uint32_t) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_irq_pending(uint32_t, uint8_t*, uint32_t) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_irq_mask_set(uint32_t, uint32_t) { return PMIC_NOT_SUPPORTED; }
int32_t pmic_irq_mask_clear(uint32_t, uint32_t) { return PMIC_NOT_SUPPORTED; }
