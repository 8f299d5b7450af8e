// The platform under the agent: console into a string, waits counted, the
// resets ending the boot, the display and the NAND geometry.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/display/display.h"
#include "board/nand/nand_driver.h"
#include "board/platform/console_log.h"
#include "board/platform/delay.h"
#include "board/platform/platform.h"
#include "tests/agent/agent_world.h"

namespace {

std::string g_console;

void reset() {
  g_console.clear();
  // Publishing the pointer here lets end_boot copy the console text; it stays null when this fake
  // is not linked.
  fake_console_text = &g_console;
  fake_delay_total = 0;
}
const FakeReset g_reset(reset);

}  // namespace

int log_message(uint32_t, const char*, int32_t, const char*, const char*, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Text beyond 1023 characters is cut in the console, while n still gives the full formatted
  // length.
  const int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_console += text;
  return n;
}

// Nothing sleeps; only the milliseconds are added up, and delay_us leaves the total alone.
void delay_ms(uint32_t ms) { fake_delay_total += ms; }
void delay_us(uint32_t) {}

void hard_reset() {
  record_event("hard-reset");
  end_boot(BootEnd::HARD_RESET);
}
void reboot_with_reason(uint32_t) {
  // Recorded before end_boot, which does not return. Both resets end as HARD_RESET, so the event
  // tells them apart.
  record_event("reboot");
  end_boot(BootEnd::HARD_RESET);
}

int32_t display_set_backlight(uint32_t level) {
  record_event("backlight " + std::to_string(level));
  return 0;
}
int32_t display_off() {
  record_event("display-off");
  return 0;
}

// Must agree with the flash fake: 64 pages of 0x800 bytes make 0x20000.
uint32_t nand_block_size() { return 0x20000; }
uint32_t nand_page_size() { return 0x800; }
int32_t nand_pages_per_block() { return 64; }
