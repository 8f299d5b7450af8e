// PLACEHOLDER for the agent's progress display until its module lands:
// nothing is shown. Delete this file when agent/ provides it.
#include "agent/progress_display.h"

int32_t progress_show_step() { return -1; }
int32_t progress_draw(uint32_t) { return -1; }
int32_t progress_error_screen() { return -1; }
int32_t progress_screen_init() { return -1; }
int32_t progress_build_table(const PackageInfo*) { return -1; }
