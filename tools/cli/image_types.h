// The image types' names as the host tools accept them: "IT_UA" (0) to
// "IT_BOOT" (5) name the handset's partition entries, "IT_EXTERNAL" (6) a
// package component without a partition here.
#pragma once
#include <stdint.h>

#include <string>

#include "agent/package_info.h"

namespace tool_cli {

// The name of an ImageType; nullptr beyond IT_EXTERNAL.
inline const char* image_type_name(uint32_t type) {
  constexpr const char* kNames[IMAGE_TYPE_COUNT] = {"IT_UA",  "IT_RECOVERY", "IT_AMSS",    "IT_AMSS_FS",
                                                    "IT_DSP", "IT_BOOT",     "IT_EXTERNAL"};
  return type < IMAGE_TYPE_COUNT ? kNames[type] : nullptr;
}

// The ImageType named `name`, IMAGE_TYPE_COUNT when none is.
inline uint32_t image_type_by_name(const std::string& name) {
  uint32_t t = 0;
  while (t < IMAGE_TYPE_COUNT && name != image_type_name(t)) t++;
  return t;
}

}  // namespace tool_cli
