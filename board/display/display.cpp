/*
 * Owns the frame that callers draw into and brings the panel up in a fixed order. display_init
 * switches the rails on, releases the reset and starts the MDDI host before it identifies the
 * panel, since the answer comes over that link. The ready flag then opens the frame, fill, flush
 * and on/off calls, which refuse work until it is set. The backlight goes its own way over I2C and
 * does not look at the flag.
 */
#include "board/display/display.h"

#include "board/display/display_board.h"
#include "board/display/i2c_backlight.h"
#include "board/display/mddi.h"
#include "board/display/panel.h"
#include "board/platform/bus_addr.h"

namespace {

constexpr uint32_t kPixels = DISPLAY_WIDTH * DISPLAY_HEIGHT;
constexpr int32_t kPanelResetGpio = 157;

struct DisplayState {
  uint32_t ready;
  int32_t (*panel_on_hook)();
  int32_t (*panel_off_hook)();
};

DisplayState g_display;
// The MDDI host reads the frame straight from here.
uint16_t g_framebuffer[kPixels];

}  // namespace

int32_t display_init(uint16_t fill_colour) {
  if (g_display.ready) return 0;
  bus_region_register(g_framebuffer, sizeof(g_framebuffer));
  i2c_init();
  backlight_off();
  gpio_configure(kPanelResetGpio, 1, 0, 0);  // reset asserted while the rails come up
  panel_power_on();
  delay_ms_calibrated(30);
  // -1 leaves output enable and function as set above; only the level changes, 30 ms after the
  // rails came on.
  gpio_configure(kPanelResetGpio, -1, -1, 1);
  delay_ms_calibrated(100);
  mddi_init();
  if (panel_detect() != 0) {
    display_set_backlight(255);
    return -1;
  }
  // Set before display_fill and display_on, which both turn back while it is 0.
  g_display.ready = 1;
  g_display.panel_off_hook = panel_off_hook;
  g_display.panel_on_hook = panel_on_hook;
  display_fill(fill_colour);
  const int32_t r = display_on();
  display_set_backlight(255);
  return r < 0 ? -1 : 1;
}

uint16_t* display_framebuffer() { return g_display.ready ? g_framebuffer : nullptr; }

void display_fill(uint16_t colour) {
  if (!g_display.ready) return;
  for (uint32_t i = 0; i < kPixels; i++) g_framebuffer[i] = colour;
}

int32_t display_flush() {
  if (!g_display.ready) return -1;
  return mddi_update(g_framebuffer, 0, 0, DISPLAY_WIDTH, DISPLAY_HEIGHT);
}

int32_t display_on() {
  if (!g_display.ready || g_display.panel_on_hook == nullptr) return -1;
  return g_display.panel_on_hook();
}

int32_t display_off() {
  if (!g_display.ready || g_display.panel_off_hook == nullptr) return -1;
  return g_display.panel_off_hook();
}

int32_t display_set_backlight(uint32_t level) { return backlight_set(level); }
