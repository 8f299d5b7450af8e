// A recording stand-in for the image-update core (update_image, wdxG,
// check_memory) while the real core is not linked. Host tests only.
#pragma once
#include <stdint.h>

#include <vector>

#include "engine/engine_error.h"

namespace engine_test {

struct UpdateImageCall {
  void* handle;
  uint32_t image_start, image_size, ram_start, ram_size, internal_start, internal_size;
  std::vector<uint32_t> bckbuffer;
  uint32_t num_buff, op, resume_size;
  std::vector<uint32_t> resume_block;
  uint8_t port_variant;       // PortVariant at the call
  uint32_t delta_base;        // DeltaBaseOffset at the call
  uint32_t header_read;       // result of reading the 88-byte header through port_get_delta
  uint32_t flags;             // wdxG.flags at the call
};

struct ImageCoreStandIn {
  std::vector<UpdateImageCall> calls;
  EngineError answer = ENGINE_OK;  // answered when the header read succeeded
};

ImageCoreStandIn& image_core();

}  // namespace engine_test
