// The boot flags record (unit 2301) as the unit store accessors move it.
#pragma once
#include <stdint.h>

// Unit 2301: four u32 in this order: flags, 5, 3, 8.
struct BootFlagsRecord {
  uint32_t flags;
  uint32_t word1;
  uint32_t word2;
  uint32_t word3;
};
static_assert(sizeof(BootFlagsRecord) == 16);
