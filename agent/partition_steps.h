// The partition steps of the step machine and the engine runs they make.
// Each handler persists the next step code before it answers 0.
#pragma once
#include <stdint.h>

#include "agent/package_info.h"

struct PortContext;

// Verification family (two engine passes, no flash writes but the copy of
// the agent's own slot): 0 to continue, -1 after an error end.
int32_t step_verify_partition(uint32_t status, const PackageInfo* info);
// Update family (one real engine pass): 0 to continue; every failure fatal.
int32_t step_update_partition(uint32_t status, const PackageInfo* info);
// One engine run with OP_UPDATE: 0 or the EngineError.
uint32_t engine_run(PortContext* context);
// OP_ONLY_SCOUT, then OP_DRY_RUN when that succeeded: 0 or the first error.
uint32_t engine_run_verify(PortContext* context);
// ceil(max(source, target) / block size).
uint32_t blocks_needed(uint32_t source_size, uint32_t target_size);
// Widens a NUL-terminated text to UTF-16 with a 0 unit; 0x80000000 for NULL.
uint32_t ascii_to_utf16(uint16_t* destination, const char* text);
