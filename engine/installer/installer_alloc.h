// Blocks of the installer allocator (QDPIGlobalResources::mal) for records
// and objects. Records that hold native pointers need the pointer alignment,
// which is more than the allocator's 4 on the host.
#pragma once
#include <stdint.h>

#include <new>

#include "engine/engine_addr.h"
#include "engine/installer/mal.h"

// `size` bytes from the high end aligned to `align` (a power of two);
// 0 when there is no room.
inline uint32_t installer_alloc_high(uint32_t size, uint32_t align) {
  uint32_t slack = align > 4 ? align - 4 : 0;
  if (size > 0xFFFFFFFCu - slack) return 0;
  uint32_t block = region_allocate_from_end(&QDPIGlobalResources::mal, size + slack);
  if (block == 0) return 0;
  return (block + (align - 1)) & ~(align - 1);
}

// An object of class T at the high end, constructed; null when no room.
template <typename T>
T* installer_new_object() {
  uint32_t a = installer_alloc_high(sizeof(T), alignof(T));
  return a ? new (eng_ptr(a)) T() : nullptr;
}
