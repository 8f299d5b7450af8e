// Routines the agent lends to the engine's method tables and run-time.
// Neither returns: both end the run on the fatal path.
#pragma once
#include <stdint.h>

// The update procedure's fatal path: stores the code, shows the error
// screen and resets.
[[noreturn]] void fatal_error(uint32_t code);

constexpr uint32_t FATAL_UNIMPLEMENTED_METHOD = 0x800050;
constexpr uint32_t FATAL_RUNTIME_ABORT = 0x800051;

// The body of every engine method that its class leaves abstract.
[[noreturn]] void fatal_unimplemented_method();
// The abort routine of the exception-unwinding run-time.
[[noreturn]] void fatal_abort();
