// The update procedure: the persisted step machine over the status word.
#pragma once

// Returns to main when the run ends in an orderly way; the fatal path resets.
void run_update();
