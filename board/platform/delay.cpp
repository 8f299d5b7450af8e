#include "board/platform/delay.h"

#include "board/platform/hw_access.h"
#include "board/platform/uptime_regs.h"

uint32_t uptime_counter_read() {
  // The counter may be caught mid-update; a value is trusted once two reads
  // in a row agree.
  uint32_t previous = hw_read_reg(UPTIME_COUNTER);
  for (;;) {
    const uint32_t now = hw_read_reg(UPTIME_COUNTER);
    if (now == previous) return now;
    previous = now;
  }
}

void delay_us(uint32_t us) {
  // floor(us / 31.25) + 1: a partial first tick never counts as a whole one.
  const uint32_t ticks = static_cast<uint32_t>((static_cast<uint64_t>(us) * 4) / 125) + 1;
  const uint32_t start = uptime_counter_read();
  for (;;) {
    const uint32_t now = uptime_counter_read();
    if (now - start >= ticks) return;
    if (now < start) return;  // wrapped
  }
}

void delay_ms(uint32_t ms) {
  for (uint32_t i = 0; i < ms; i++) delay_us(1000);
}

int32_t clock_get_uptime(UptimeRecord* out) {
  // Unsigned: the counter counts 2^32 ticks (about 37 hours) before it wraps.
  const uint32_t t = hw_read_reg(UPTIME_COUNTER);
  out->seconds = t / UPTIME_TICKS_PER_SECOND;
  out->nanoseconds = (t % UPTIME_TICKS_PER_SECOND) * 31250;
  return 0;
}
