// The agent's per-partition context: handed to the engine as its user data
// and returned as the first argument of every port call.
#pragma once
#include <stdint.h>

#include "board/nand/raw_partition.h"

struct PortContext {
  const RawPartition* partition;  // target partition
  const uint8_t* delta;           // the image type's delta in the package image
  uint8_t* image_ram;             // the whole source partition
  uint8_t* engine_ram;            // engine RAM for the engine's allocators
  const char* name;               // "IT_UA", "IT_RECOVERY", ...
  uint32_t pass;                  // 0 real update, 1 and 2 the verification passes
  uint32_t blocks_needed;         // update family: logical blocks the image may occupy
  uint32_t target_size;           // "amss_fs" update only: size of the image to build
  // Bounds of the two RAM copies the engine reads, so reads outside them are refused.
  uint32_t delta_size;
  uint32_t image_ram_size;
};
