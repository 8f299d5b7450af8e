// Board helpers of the display stack: its own GPIO set-up, a calibrated
// busy wait that does not use the uptime counter, and data-cache
// maintenance over address ranges.
#pragma once
#include <stdint.h>

// Arguments of -1 (function: any negative) leave that setting alone. Pins
// 16 to 43 and above 181 are ignored.
void gpio_configure(int32_t n, int32_t output_enable, int32_t function, int32_t output_value);
// ms milliseconds of a calibrated loop (96,000 iterations each).
void delay_ms_calibrated(uint32_t ms);
// The calibrated loop itself: one build's spin of `iterations` turns.
void calibrated_spin(uint32_t iterations);
// Clean (and invalidate) every 32-byte data-cache line over [address, address + length).
void dcache_clean_range(const void* address, uint32_t length);
void dcache_clean_invalidate_range(const void* address, uint32_t length);
