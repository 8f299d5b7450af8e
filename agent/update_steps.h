// The step table of the update procedure and its simple handlers.
#pragma once
#include <stdint.h>

#include "agent/package_info.h"

// Handler answer: 0 repeats the loop, non-zero ends the run.
using StepHandler = int32_t (*)(uint32_t status, const PackageInfo* info);

// The handler of a step code; nullptr when the code has none.
StepHandler update_step_handler(uint32_t step);
// The step written after `step` succeeds; 0 when it has none.
uint32_t update_step_next(uint32_t step);

int32_t step_start(uint32_t status, const PackageInfo* info);
int32_t step_check_version(uint32_t status, const PackageInfo* info);
int32_t step_verified(uint32_t status, const PackageInfo* info);
// Erases the package, records OUTCOME_DONE, sets the boot flags. Fatal
// 0x80002A for a fatal outcome or a failed erase, 0x800029 for the write.
int32_t step_finish(uint32_t status);

// Closes the unit store (fatal 0x80002D when that fails), then the screen.
void agent_close();
// Writes the EngineError to unit 32401 and commits: 0, or -1 when the write
// or the commit failed.
int32_t engine_error_store(uint32_t error);
