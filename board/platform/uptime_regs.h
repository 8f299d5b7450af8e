// The chip's free-running uptime counter.
#pragma once
#include <stdint.h>

constexpr uint32_t UPTIME_COUNTER = 0xB8000108;  // 32-bit, counts up
constexpr uint32_t UPTIME_TICKS_PER_SECOND = 32000;  // one tick is 31.25 us
