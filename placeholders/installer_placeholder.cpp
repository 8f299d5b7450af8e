// PLACEHOLDER for the engine installer until its module lands: the package
// holds no component. Delete this file when engine/installer/ provides it.
#include "engine/installer/dp_locate.h"

EngineError dp_locate_component(uint32_t, uint32_t*, uint32_t*, const uint32_t*, uint32_t, uint8_t) {
  return ENGINE_ERR_NO_COMPONENT;
}
