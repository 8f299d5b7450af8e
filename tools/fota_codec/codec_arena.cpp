#include "tools/fota_codec/codec_arena.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/platform/memory_map.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "sim/core/sim_memory.h"

// The engine state block the codecs' type-14 path reads.
ImageUpdateState wdxG;

namespace {

constexpr uint32_t kArenaSize = 8u << 20;
uint32_t g_start, g_curr_start, g_curr_finish, g_finish;
bool g_mapped = false;

}  // namespace

void arena_reset() {
  if (!g_mapped) {
    sim_memory_init();
    g_mapped = true;
  }
  g_start = g_curr_start = BUMP_MAIN_START;
  g_finish = g_curr_finish = BUMP_MAIN_START + kArenaSize;
  std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(g_start)), 0xA5, kArenaSize);
}
uint32_t arena_finish() { return g_curr_finish; }
uint32_t arena_start() { return g_curr_start; }

uint32_t mal_allocate(uint32_t size) {
  size = (size + 3) & ~3u;
  if (g_curr_finish - g_curr_start < size) return 0;
  uint32_t p = g_curr_start;
  g_curr_start += size;
  return p;
}
uint32_t mal_allocate_from_end(uint32_t size) {
  size = (size + 3) & ~3u;
  if (g_curr_finish - g_curr_start < size) return 0;
  g_curr_finish -= size;
  return g_curr_finish;
}
void mal_set_free_finish(uint32_t position) {
  if (position < g_curr_start || position > g_finish) {
    // A codec released a position it never held: a defect, not bad input.
    std::fprintf(stderr, "codec arena: bad free position 0x%x\n", position);
    std::abort();
  }
  g_curr_finish = position;
}
