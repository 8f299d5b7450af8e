// Busy waits and uptime on the free-running 32000 Hz counter.
#pragma once
#include <stdint.h>

struct UptimeRecord {
  uint32_t seconds;
  uint32_t nanoseconds;
};

// The counter's value: the first value read twice in a row.
uint32_t uptime_counter_read();
// Waits (4 x us) / 125 + 1 ticks (33 ticks for 1000 us); returns early when
// the counter wraps during the wait.
void delay_us(uint32_t us);
// ms waits of 1000 us each (33 ticks per nominal millisecond); 0 waits nothing.
void delay_ms(uint32_t ms);
// The counter as uptime since it started; always 0.
int32_t clock_get_uptime(UptimeRecord* out);
