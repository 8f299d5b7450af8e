#pragma once
#include "engine/engine_error.h"

// The constant's name (ENGINE_ERR_...) of an engine result; codes that two
// constants share answer the first; "unnamed engine error" for the rest.
const char* engine_error_name(EngineError code);
