// Busy waits for unit tests: they advance virtual time only.
#include "board/platform/delay.h"
#include "sim/core/sim_clock.h"

void delay_us(uint32_t us) { sim_advance_ns(static_cast<uint64_t>(us) * 1000); }
void delay_ms(uint32_t ms) { sim_advance_ns(static_cast<uint64_t>(ms) * 1000000); }
