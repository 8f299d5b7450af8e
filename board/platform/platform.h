// Board bring-up and the two ways out of the program.
#pragma once
#include <stdint.h>

constexpr uint32_t RESTART_MAGIC = 0xA4BC385F;
constexpr uint32_t REBOOT_REASON_NORMAL = 0x77665501;

// 0 at start; set to 1 by platform_init when the PMIC came up. Decides
// whether reboot_with_reason goes through the PMIC reset-control bits.
extern uint32_t platform_ready;

// Adds the default raw partitions "k7_boot" and "kv" when none are
// registered, brings up the DAL environment and the PMIC. Returns pmic_init's
// status (0 success).
int32_t platform_init();

// Writes RESTART_MAGIC and the reason to the restart words, which survive the
// reset for the boot chain, and resets the chip. Kind 0 (and, there being no
// other reason, every kind) gives REBOOT_REASON_NORMAL. With platform_ready
// the PMIC reset-control bits are set first and GPIO 29 is driven low.
[[noreturn]] void reboot_with_reason(uint32_t kind);
// Clears the PMIC reset-control bits and resets the chip; writes no restart
// words.
[[noreturn]] void hard_reset();
