// The agent's progress display over the progress screen.
#pragma once
#include <stdint.h>

// Show the entry of the current step; 0, or -1 when the status word cannot
// be read, the step has no entry or a screen call fails.
int32_t progress_show_step();
// Move the bar inside the current step's range; never backwards.
int32_t progress_draw(uint32_t percent);
// The fatal path's screen.
int32_t progress_error_screen();

struct PackageInfo;
// The first picture, before the package is parsed; answers the screen's result.
int32_t progress_screen_init();
// Builds the step table once per run: -1 for nullptr or a refused entry, else 0.
int32_t progress_build_table(const PackageInfo* info);
