// High-water marks of the engine arena (mal_state) over a run: the programs
// that use it link with --wrap for the three allocation routines (the
// FOTA_ARENA_PEAK_WRAP link options of tests/arm/CMakeLists.txt), so every
// allocation made outside mal.cpp passes through here.
#pragma once
#include <stdint.h>

void arena_peak_reset();
// Bytes taken from the low end (from mal_state.start) and from the high end
// (below mal_state.finish) at their highest, since the reset.
uint32_t arena_peak_low();
uint32_t arena_peak_high();
