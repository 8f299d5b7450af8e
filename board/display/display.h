// Display stack: a 480 x 854 RGB565 framebuffer sent to the MDDI panel, the
// panel's power and reset, and the backlight on I2C. Nothing here survives a
// power cut.
#pragma once
#include <stdint.h>

constexpr uint32_t DISPLAY_WIDTH = 480;
constexpr uint32_t DISPLAY_HEIGHT = 854;

// Brings the display up once: 0 when already up, 1 on success, -1 when no
// panel answered (the display stays down and a later call tries again) or
// the panel would not switch on.
int32_t display_init(uint16_t fill_colour);
// The framebuffer while the display is up, else nullptr.
uint16_t* display_framebuffer();
// Every pixel = colour (only while up).
void display_fill(uint16_t colour);
// Sends the whole framebuffer (only while up); 0, or -1 when the MDDI host
// did not take a list in time (the rest of the frame is dropped).
int32_t display_flush();
// The panel-on / panel-off hook's result; -1 when down or no hook.
int32_t display_on();
int32_t display_off();
// The backlight level (0 off; levels above 128 give 128); 0 or -1.
int32_t display_set_backlight(uint32_t level);
// Drives GPIO 29 low before a chip reset.
void board_pre_reset_gpio();
