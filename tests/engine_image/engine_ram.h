// Engine RAM and a delta in memory for tests that drive the image modules
// directly, without a whole engine run.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/engine_error.h"
#include "engine/image/image_ram.h"
#include "engine/installer/mal.h"

namespace image_test {

// A fresh test port (default RAM size), the image RAM and the allocator
// over its RAM window with no sub-region, and wdxG cleared.
void reset_engine_ram();

// `n` zeroed bytes of engine RAM from the allocator, as a T.
template <typename T>
T* alloc(uint32_t n) {
  const uint32_t a = mal_allocate(n);
  EXPECT_NE(a, 0u);
  std::memset(ram_ptr(a), 0, n);
  return ram_ptr<T>(a);
}

// The delta read_delta serves, and how many times it was called.
extern std::vector<uint8_t> g_delta;
extern size_t g_delta_reads;

// A readDelta callback over g_delta: refuses reads past its end.
EngineError read_delta(uint8_t* dest, uint32_t offset, uint32_t size);

}  // namespace image_test
