// Busy waits and uptime on the free-running 32000 Hz counter.
#pragma once
#include <stdint.h>

struct UptimeRecord {
  uint32_t seconds;
  uint32_t nanoseconds;
};

uint32_t uptime_counter_read();
void delay_us(uint32_t us);
void delay_ms(uint32_t ms);
int32_t clock_get_uptime(UptimeRecord* out);
