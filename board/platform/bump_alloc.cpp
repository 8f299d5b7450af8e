/*
 * Allocates by moving a window's end forward and zeroing the block it passed over; the main and
 * high allocators share one routine and differ only in the window they advance.
 */
#include "board/platform/bump_alloc.h"

#include "board/platform/bus_addr.h"
#include "board/platform/mem_ops.h"
#include "board/platform/memory_map.h"

namespace {
BumpWindow main_window = {BUMP_MAIN_START, BUMP_MAIN_LIMIT};
BumpWindow high_window = {BUMP_HIGH_START, BUMP_HIGH_LIMIT};
}  // namespace

void* bump_window_alloc(BumpWindow* window, uint32_t size) {
  const uint32_t start = window->end;
  // 64-bit sum: a size near 4 GiB must not wrap into an accepted end.
  const uint64_t end = (static_cast<uint64_t>(start) + size + 31) & ~static_cast<uint64_t>(31);
  // Checked before the window changes, so a refusal costs nothing. From 0x05800000 a size of 33
  // gives the end 0x05800040, two units of 32 bytes.
  if (end > 0xFFFFFFFFu || end > window->limit) return nullptr;
  window->end = static_cast<uint32_t>(end);
  void* block = bus_ptr(start);
  mem_set(block, 0, size);
  return block;
}

void* bump_alloc(uint32_t size) { return bump_window_alloc(&main_window, size); }
void* bump_alloc_high(uint32_t size) { return bump_window_alloc(&high_window, size); }
void bump_free(void*) {}
