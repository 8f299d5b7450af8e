/*
 * Hands out zeroed blocks by moving one offset upward through a fixed section; a refused request
 * leaves that offset unchanged.
 */
#include "board/platform/dma_region.h"

#include "board/platform/bus_addr.h"
#include "board/platform/mem_ops.h"
#include "board/platform/memory_map.h"

namespace {
uint32_t dma_used;  // bytes handed out from the section start
}

void* dma_alloc(uint32_t size, uint32_t align) {
  if (align < 4 || (align & (align - 1)) != 0) return nullptr;
  // Rounds up in 64 bits so nothing wraps: 0x21 used with align 0x20 gives 0x40.
  const uint64_t start = (static_cast<uint64_t>(dma_used) + align - 1) & ~static_cast<uint64_t>(align - 1);
  if (start + size > DMA_SECTION_SIZE) return nullptr;
  dma_used = static_cast<uint32_t>(start + size);
  void* p = bus_ptr(DMA_SECTION_BASE + static_cast<uint32_t>(start));
  mem_set(p, 0, size);
  return p;
}
