// Host forms: the simulated core has no cache, and the calibrated loop
// takes its time on the virtual clock (96,000 turns a millisecond).
#include <stdint.h>

#include "board/display/display_board.h"

void sim_advance_ns(uint64_t ns);  // the simulated board's clock
void sim_check_time_limit();       // ends a boot that ran past its time

void calibrated_spin(uint32_t iterations) {
  sim_advance_ns(static_cast<uint64_t>(iterations) * 1000000u / 96000u);
  sim_check_time_limit();
}

void dcache_clean_range(const void*, uint32_t) {}
void dcache_clean_invalidate_range(const void*, uint32_t) {}
