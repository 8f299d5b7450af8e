// The deployment package reader's one call that the port forwards.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// 0 or the EngineError. Finds component `index` of the relevant ones in the deployment package.
EngineError dp_locate_component(uint32_t index, uint32_t* out_offset, uint32_t* out_size, const uint32_t* id_list,
                                uint32_t id_count, uint8_t kind);
