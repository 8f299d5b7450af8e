#pragma once
#include <stdint.h>

// Console, board bring-up, one run of the update procedure, reboot.
[[noreturn]] void agent_main();
// Copies "6,2,29,19" with its NUL into buffer; returns 0.
int32_t engine_version_string(char* buffer);
