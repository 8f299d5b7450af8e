#include "tools/fota_codec/codec_arena.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/platform/memory_map.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "sim/core/sim_memory.h"

// The engine state block the codecs' type-14 path reads.
ImageUpdateState wdxG;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uint32_t kArenaSize = 8u << 20;
uint32_t g_start, g_curr_start, g_curr_finish, g_finish;
bool g_mapped = false;
// Ends of the live blocks from the high end, lowest last: the position
// behind a block (block + size) names the end before it was allocated.
std::vector<uint32_t> g_block_ends;

// Under the address sanitizer every block from the high end is followed by
// a poisoned red zone and released memory stays poisoned until it is handed
// out again, so that a codec reading or writing past one of its buffers, or
// into memory it released, is reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kRedZone = 64;
void poison(uint32_t at, uint32_t n) { ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(uintptr_t{at}), n); }
void unpoison(uint32_t at, uint32_t n) { ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(uintptr_t{at}), n); }
#else
constexpr uint32_t kRedZone = 0;
void poison(uint32_t, uint32_t) {}
void unpoison(uint32_t, uint32_t) {}
#endif

}  // namespace

void arena_reset() {
  if (!g_mapped) {
    sim_memory_init();
    g_mapped = true;
  }
  g_start = g_curr_start = BUMP_MAIN_START;
  g_finish = g_curr_finish = BUMP_MAIN_START + kArenaSize;
  unpoison(g_start, kArenaSize);
  g_block_ends.clear();
  std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(g_start)), 0xA5, kArenaSize);
}
uint32_t arena_finish() { return g_curr_finish; }
uint32_t arena_start() { return g_curr_start; }

uint32_t mal_allocate(uint32_t size) {
  size = (size + 3) & ~3u;
  if (g_curr_finish - g_curr_start < size) return 0;
  uint32_t p = g_curr_start;
  g_curr_start += size;
  unpoison(p, size);
  return p;
}
uint32_t mal_allocate_from_end(uint32_t size) {
  // Size 0 asks for the current end.
  if (size == 0) return g_curr_finish;
  size = (size + 3) & ~3u;
  if (g_curr_finish - g_curr_start < size + kRedZone) return 0;
  g_curr_finish -= kRedZone;
  poison(g_curr_finish, kRedZone);
  g_curr_finish -= size;
  unpoison(g_curr_finish, size);
  g_block_ends.push_back(g_curr_finish + size);
  return g_curr_finish;
}
void mal_set_free_finish(uint32_t position) {
  if (position < g_curr_start || position > g_finish) {
    // A codec released a position it never held: a defect, not bad input.
    std::fprintf(stderr, "codec arena: bad free position 0x%x\n", position);
    std::abort();
  }
  // Blocks below the position are released; the position just behind a
  // block releases that block and its red zone too.
  while (!g_block_ends.empty() && g_block_ends.back() <= position) {
    if (g_block_ends.back() == position) position += kRedZone;
    g_block_ends.pop_back();
  }
  // What is released stays poisoned until it is handed out again.
  if (position > g_curr_finish) poison(g_curr_finish, position - g_curr_finish);
  g_curr_finish = position;
}
