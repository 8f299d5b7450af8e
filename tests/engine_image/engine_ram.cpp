/*
 * Puts the image RAM and the allocator on the same test port window, and serves delta reads from a
 * global vector that reset_engine_ram does not clear.
 */
#include "tests/engine_image/engine_ram.h"

#include <cstring>

#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "tests/engine_support/test_port.h"

namespace image_test {

void reset_engine_ram() {
  engine_test::reset_port();
  const engine_test::TestPort& p = engine_test::port();
  image_ram_bind(p.ram_start, p.ram_size);
  mal_create(p.ram_start, p.ram_size);
  mal_set_sub_region(0, 0);
  std::memset(&wdxG, 0, sizeof wdxG);
}

std::vector<uint8_t> g_delta;
size_t g_delta_reads = 0;

EngineError read_delta(uint8_t* dest, uint32_t offset, uint32_t size) {
  // Counted before the bounds check, so refused reads count too.
  g_delta_reads++;
  // Summed in 64 bits: offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits and pass.
  if (static_cast<uint64_t>(offset) + size > g_delta.size()) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  std::memcpy(dest, g_delta.data() + offset, size);
  return 0;
}

}  // namespace image_test
