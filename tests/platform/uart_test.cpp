// The debug UART on the UART model: port selection and the transmitter.
#include <gtest/gtest.h>

#include <string>

#include "board/platform/uart.h"
#include "sim/core/sim_boot.h"

namespace {

// Must be set before each boot: entry() calls it without a null check.
void (*g_body)();

void entry() { g_body(); }

SimBootResult boot(void (*body)(), bool tx_ready = true) {
  g_body = body;
  SimBootOptions options;
  options.entry = entry;
  options.config.values["uart.tx_ready"] = tx_ready ? "1" : "0";
  return sim_boot_once(options);
}

// Runs inside the boot, so its finding leaves through the report text: an answer of 81 becomes the
// line "putc=81".
void report_putc(int c) { sim_report("putc", std::to_string(uart_putc(c, nullptr))); }

TEST(Uart, OnlyTheDebugPortReachesTheConsole) {
  struct Case {
    const char* what;
    void (*body)();
    const char* console;
  };
  // Each case gets its own boot. The second case follows one that chose port 2 and still expects
  // silence, so the port choice must not outlive a boot.
  const Case cases[] = {
      {"port 2", [] { uart_init(uart_debug_port()); uart_putc('A', nullptr); uart_putc('\n', nullptr); }, "A\n"},
      {"port 0 is current until uart_init", [] { uart_putc('X', nullptr); }, ""},
      {"port 0", [] { uart_init(0); uart_putc('X', nullptr); }, ""},
      {"port 1", [] { uart_init(1); uart_putc('X', nullptr); }, ""},
      {"an unknown port keeps the current one", [] { uart_init(2); uart_init(3); uart_putc('K', nullptr); }, "K"},
      {"byte sent unchanged", [] { uart_init(2); uart_putc(0x1FF, nullptr); }, "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SimBootResult r = boot(c.body);
    EXPECT_EQ(r.end, SimBootEnd::ENTRY_RETURNED);
    EXPECT_EQ(r.console, c.console);
  }
}

TEST(Uart, PutcAnswersTheCharacterItSent) {
  const SimBootResult r = boot([] { uart_init(2); report_putc('Q'); });
  EXPECT_EQ(r.console, "Q");
  EXPECT_EQ(r.report, "putc=81\n");
}

TEST(Uart, ATransmitterThatNeverGetsReadyDropsTheByteInsteadOfHanging) {
  // Two characters, so that the first timeout is shown not to change how the next one is answered.
  // A normal return proves that the wait is bounded.
  const SimBootResult r = boot([] { uart_init(2); report_putc('Q'); report_putc('R'); }, false);
  EXPECT_EQ(r.end, SimBootEnd::ENTRY_RETURNED);
  EXPECT_EQ(r.console, "");
  EXPECT_EQ(r.report, "putc=-1\nputc=-1\n");
}

TEST(Uart, BringUpWaitsThreeTimes100Ms) {
  const SimBootResult r = boot([] { uart_init(2); });
  // 300 nominal ms of 33 ticks each, 31.25 us a tick.
  EXPECT_GE(r.sim_ns, 300ull * 33 * 31250);
  // The margin is one nominal millisecond, 1,031,250 ns on top of 309,375,000, so a fourth wait
  // would fail here.
  EXPECT_LT(r.sim_ns, 301ull * 33 * 31250);
}

}  // namespace
