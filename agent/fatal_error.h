// The fatal path.
#pragma once
#include <stdint.h>

#include "agent/fatal_codes.h"

// Logs the code, stores it in the status word with OUTCOME_FATAL (an earlier
// error outcome is kept), erases the package, shows the error screen, waits
// 20 s and resets without a restart reason. The boot flags are not touched.
// Survives a power cut: the fatal word once written; every later start ends
// on this path again.
[[noreturn]] void fatal_error(uint32_t code);
