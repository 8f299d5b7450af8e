// Virtual time of one boot, in nanoseconds. Models advance it: the counter on
// each read, the flash by its operation times. Nothing waits in real time.
#pragma once
#include <cstdint>

uint64_t sim_now_ns();
void sim_advance_ns(uint64_t ns);
void sim_clock_reset();
