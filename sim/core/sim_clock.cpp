/*
 * Keeps virtual time in one counter that moves only when sim_advance_ns adds to it.
 */
#include "sim/core/sim_clock.h"

namespace {
uint64_t g_now_ns;
}

uint64_t sim_now_ns() { return g_now_ns; }
void sim_advance_ns(uint64_t ns) { g_now_ns += ns; }
void sim_clock_reset() { g_now_ns = 0; }
