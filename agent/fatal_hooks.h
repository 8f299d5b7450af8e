// Routines the agent lends to the engine's method tables and run-time.
// Neither returns: both end the run on the fatal path.
#pragma once
#include <stdint.h>

// The update procedure's fatal path: stores the code, shows the error
// screen and resets.
[[noreturn]] void fatal_error(uint32_t code);

constexpr uint32_t FATAL_UNIMPLEMENTED_METHOD = 0x800050;
constexpr uint32_t FATAL_RUNTIME_ABORT = 0x800051;
// The handset image's C run-time stand-ins (startup/target/runtime_standins.cpp).
constexpr uint32_t FATAL_HEAP_ALLOCATION = 0x800052;  // malloc & co. outside the engine's allocator
constexpr uint32_t FATAL_STACK_SMASHED = 0x800053;    // a stack guard found overwritten

// The body of every engine method that its class leaves abstract.
[[noreturn]] void fatal_unimplemented_method();
// The abort routine of the exception-unwinding run-time.
[[noreturn]] void fatal_abort();
