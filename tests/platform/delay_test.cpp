// Busy waits and uptime on the counter model (virtual time: every counter
// read moves the clock on by 1/25 of a tick).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/platform/delay.h"
#include "sim/core/sim_boot.h"

namespace {

SimBootResult run(void (*entry)(), uint32_t counter_start = 0) {
  SimBootOptions options;
  options.entry = entry;
  options.config.values["counter.start"] = std::to_string(counter_start);
  return sim_run_inline(options);
}

// Starts right after a tick boundary, so the wait's own first read sees the
// same tick as `before`.
uint32_t read_at_tick_start() {
  const uint32_t v = uptime_counter_read();
  while (uptime_counter_read() == v) {
  }
  return uptime_counter_read();
}

struct Wait {
  bool in_ms;
  uint32_t amount;
  uint32_t ticks;
};
std::vector<Wait> g_waits;
std::vector<uint32_t> g_measured;

void entry_waits() {
  for (const Wait& w : g_waits) {
    const uint32_t before = read_at_tick_start();
    if (w.in_ms) delay_ms(w.amount);
    else delay_us(w.amount);
    g_measured.push_back(uptime_counter_read() - before);
  }
}

TEST(Delay, WaitsFloorOfUsOver31_25PlusOneTick) {
  g_waits = {
      {false, 0, 1},    {false, 31, 1},     {false, 32, 2},          {false, 999, 32},
      {false, 1000, 33}, {false, 1001, 33}, {false, 1000000, 32001}, {true, 0, 0},
      {true, 1, 33},    {true, 3, 99},      {true, 100, 3300},
  };
  g_measured.clear();
  ASSERT_EQ(run(entry_waits).end, SimBootEnd::ENTRY_RETURNED);
  ASSERT_EQ(g_measured.size(), g_waits.size());
  for (size_t i = 0; i < g_waits.size(); i++)
    EXPECT_EQ(g_measured[i], g_waits[i].ticks) << (g_waits[i].in_ms ? "delay_ms " : "delay_us ") << g_waits[i].amount;
}

uint32_t g_before, g_after;

void entry_wrap() {
  g_before = read_at_tick_start();
  delay_us(1000);
  g_after = uptime_counter_read();
}

TEST(Delay, AWaitEndsEarlyWhenTheCounterWraps) {
  ASSERT_EQ(run(entry_wrap, 0xFFFFFFF5u).end, SimBootEnd::ENTRY_RETURNED);
  EXPECT_EQ(g_before, 0xFFFFFFF6u);
  EXPECT_EQ(g_after, 0u);  // the first value after the wrap, 10 ticks in, not 33
}

UptimeRecord g_uptime;
int32_t g_uptime_result;

void entry_uptime() { g_uptime_result = clock_get_uptime(&g_uptime); }

TEST(Delay, UptimeFromTheCounter) {
  struct Case {
    uint32_t counter;
    uint32_t seconds;
    uint32_t nanoseconds;
  };
  const Case cases[] = {
      {0, 0, 0},
      {12 * 32000 + 1, 12, 31250},           // one tick after a whole second
      {12 * 32000 + 224, 12, 7000000},
      {31999, 0, 999968750},
      {0x80000000u, 67108, 864000000},       // past 2^31 ticks: still counting up
      {0xFFFFFFFFu, 134217, 727968750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    g_uptime = {0xDEAD, 0xBEEF};
    ASSERT_EQ(run(entry_uptime, c.counter).end, SimBootEnd::ENTRY_RETURNED);
    EXPECT_EQ(g_uptime_result, 0);
    EXPECT_EQ(g_uptime.seconds, c.seconds);
    EXPECT_EQ(g_uptime.nanoseconds, c.nanoseconds);
  }
}

}  // namespace
