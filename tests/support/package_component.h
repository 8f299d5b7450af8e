// One component of a test package built with fotapack.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "tools/fotapack/fotapack.h"

inline fotapack::Component package_component(uint32_t type, std::vector<uint8_t> delta, uint32_t target = 0) {
  fotapack::Component c;
  c.image_type = type;
  c.delta = std::move(delta);
  c.target_size = target;
  return c;
}
