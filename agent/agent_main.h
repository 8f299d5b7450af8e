// The agent's entry from the reset code.
#pragma once
#include <stdint.h>

// Console on the debug UART, banner, board bring-up, one run of the update
// procedure, display off, a 3000 ms wait and a reboot with the normal
// restart reason. Never returns.
[[noreturn]] void agent_main();
// Copies "6,2,29,19" with its NUL (10 bytes) into buffer; returns 0.
int32_t engine_version_string(char* buffer);
