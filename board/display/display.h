// Display stack: panel, MDDI host, backlight.
#pragma once
#include <stdint.h>

int32_t display_set_backlight(uint32_t level);
int32_t display_off();
// Drives GPIO 29 low before a chip reset.
void board_pre_reset_gpio();
