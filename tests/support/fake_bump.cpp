/*
 * Serves both allocators from one 1 GiB mapping, made on first use, by moving an offset upwards. A
 * reset only rewinds the offset, so later blocks overlap earlier ones; the refusal hook stays set.
 */
#include "tests/support/fake_bump.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "board/platform/bump_alloc.h"

namespace {
constexpr uint64_t kWindow = 1ull << 30;
uint8_t* g_base;
uint64_t g_used;
bool (*g_refuse)();

uint8_t* base() {
  if (!g_base) {
    void* p = mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    g_base = static_cast<uint8_t*>(p);
  }
  return g_base;
}
}  // namespace

void fake_bump_reset() { g_used = 0; }
uint64_t fake_bump_used() { return g_used; }
void fake_bump_set_refusal(bool (*refuse)()) { g_refuse = refuse; }

void* bump_alloc(uint32_t size) {
  // Rounds up to 32 bytes: 33 takes 64, and 0 takes nothing.
  const uint64_t n = (uint64_t(size) + 31) & ~uint64_t(31);
  if ((g_refuse && g_refuse()) || g_used + n > kWindow) return nullptr;
  uint8_t* p = base() + g_used;
  g_used += n;
  // After a reset the window still holds old data.
  std::memset(p, 0, n);
  return p;
}

void* bump_alloc_high(uint32_t size) { return bump_alloc(size); }
void bump_free(void*) {}
