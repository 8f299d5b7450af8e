// Handset forms of the calibrated loop and the cache maintenance.
#include <stdint.h>

#include "board/display/display_board.h"

// Counts of 0 and 1 both make one pass, because the branch needs a nonzero result without a
// borrow.
void calibrated_spin(uint32_t iterations) {
  asm volatile(
      "1: subs %0, %0, #1\n"
      "   bhi 1b\n"
      : "+r"(iterations)
      :
      : "cc");
}

namespace {
constexpr uint32_t kLine = 32;
}

void dcache_clean_range(const void* address, uint32_t length) {
  // Rounds down to a line start, so 0x1005 with length 0x20 covers the lines at 0x1000 and 0x1020.
  uintptr_t p = reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(kLine - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + length;
  for (; p < end; p += kLine) asm volatile("mcr p15, 0, %0, c7, c10, 1" ::"r"(p) : "memory");
  // Drains the write buffer, so the cleaned data has left it before a device is started.
  asm volatile("mcr p15, 0, %0, c7, c10, 4" ::"r"(0) : "memory");
}

void dcache_clean_invalidate_range(const void* address, uint32_t length) {
  uintptr_t p = reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(kLine - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + length;
  // Writing each line back before dropping it keeps neighbouring data in a shared line.
  for (; p < end; p += kLine) asm volatile("mcr p15, 0, %0, c7, c14, 1" ::"r"(p) : "memory");
  asm volatile("mcr p15, 0, %0, c7, c10, 4" ::"r"(0) : "memory");
}
