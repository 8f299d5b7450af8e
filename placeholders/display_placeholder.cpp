// PLACEHOLDER for the display stack until its module lands: no panel, no
// backlight, no GPIO. Delete this file when board/display/ provides them.
#include "board/display/display.h"

int32_t display_set_backlight(uint32_t) { return -1; }
int32_t display_off() { return -1; }
void board_pre_reset_gpio() {}
