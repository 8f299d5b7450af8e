// Board bring-up and the two ways out of the program.
#pragma once
#include <stdint.h>

constexpr uint32_t RESTART_MAGIC = 0xA4BC385F;
constexpr uint32_t REBOOT_REASON_NORMAL = 0x77665501;

// Set to 1 by platform_init when the PMIC came up.
extern uint32_t platform_ready;

// Default raw partitions (when none are registered), the DAL environment and
// the PMIC. Returns pmic_init's status (0 success).
int32_t platform_init();

// Kind 0: reboot with REBOOT_REASON_NORMAL written to the restart words.
[[noreturn]] void reboot_with_reason(uint32_t kind);
// Reset without a restart reason.
[[noreturn]] void hard_reset();
