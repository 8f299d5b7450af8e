// The two bump windows over static arenas: zeroed 32-byte-aligned blocks
// that are never freed; world().bump_fails refuses every block.
#include <cstring>

#include "board/platform/bump_alloc.h"
#include "tests/agent/agent_world.h"

namespace {

constexpr size_t kMainArena = 24u << 20;
constexpr size_t kHighArena = 64u << 20;
alignas(64) uint8_t g_main[kMainArena];
alignas(64) uint8_t g_high[kHighArena];
size_t g_main_used, g_high_used;

void reset() {
  g_main_used = 0;
  g_high_used = 0;
}
const FakeReset g_reset(reset);

void* take(uint8_t* arena, size_t cap, size_t& used, uint32_t size) {
  const size_t n = (static_cast<size_t>(size) + 31) & ~size_t{31};
  if (world().bump_fails || n > cap - used) return nullptr;
  void* p = arena + used;
  std::memset(p, 0, n);
  used += n;
  return p;
}

}  // namespace

void* bump_alloc(uint32_t size) { return take(g_main, kMainArena, g_main_used, size); }
void* bump_alloc_high(uint32_t size) { return take(g_high, kHighArena, g_high_used, size); }
void bump_free(void*) {}
