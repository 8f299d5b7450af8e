// Default bodies of operations and hooks that this system does not provide.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// Each logs "Unexpected call to <name>" and answers ENGINE_ERR_UNEXPECTED_CALL.
EngineError InitDeltaFromFile(const void* path);
EngineError CloseDeltaFromFile();
EngineError GetDeltaFromFileDP();
EngineError GetAvailableFreeSpace();

// Trace "Using wrong <name> function!" and set wdxG.error = ENGINE_ERR_MISSING_FUNCTION.
void read_all_deletes();
void fill_deletes();
void check_deletes_sig();

// The port allocator is not provided: VN_Malloc answers null, VN_Free only traces.
void* VN_Malloc();
void VN_Free();

// Hooks that answer 0 (or nothing) and do nothing.
EngineError scout_save_hook(uint32_t a, uint32_t b, uint32_t c);
EngineError run_saved_hook();
EngineError section_restore_hook_a();
EngineError section_restore_hook_b(uint32_t a, uint32_t b, uint32_t c);
void update_image_hook();
void comp_section_hook();
