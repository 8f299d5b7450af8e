#include "engine/image/comp_binding.h"

// No compressed-image path is linked: no descriptors, plain images only.
CompDescBinding comp_desc_binding() { return CompDescBinding{nullptr, nullptr, 0, nullptr}; }

bool comp_type_supported(uint32_t type) { return type == 0; }

EngineError comp_run_saved_section() {
  if (wdxG.error == 0) wdxG.error = ENGINE_ERR_UNSUPPORTED_COMPRESSION;
  return wdxG.error;
}
