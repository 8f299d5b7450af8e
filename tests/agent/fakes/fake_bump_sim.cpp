// The two bump windows at their handset addresses in the simulated RAM
// (sim_memory_init first), so that blocks have bus addresses.
#include <cstring>

#include "board/platform/bump_alloc.h"
#include "board/platform/memory_map.h"
#include "tests/agent/agent_world.h"

namespace {

uint32_t g_main_next, g_high_next;

void reset() {
  g_main_next = BUMP_MAIN_START;
  g_high_next = BUMP_HIGH_START;
}
const FakeReset g_reset(reset);

void* take(uint32_t& next, uint32_t limit, uint32_t size) {
  const uint64_t n = (uint64_t{size} + 31) & ~uint64_t{31};
  if (world().bump_fails || n > limit - next) return nullptr;
  auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(next));
  std::memset(p, 0, n);
  next += static_cast<uint32_t>(n);
  return p;
}

}  // namespace

void* bump_alloc(uint32_t size) { return take(g_main_next, BUMP_MAIN_LIMIT, size); }
void* bump_alloc_high(uint32_t size) { return take(g_high_next, BUMP_HIGH_LIMIT, size); }
void bump_free(void*) {}
