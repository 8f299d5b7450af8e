// Engine RAM is addressed by 32-bit engine addresses, the same numbers on
// the handset and on the host (where the engine RAM lies in a bus region),
// so records that hold addresses keep their size on both builds.
#pragma once
#include <stdint.h>

#include "board/platform/bus_addr.h"

template <typename T = void>
inline T* eng_ptr(uint32_t addr) {
  return addr ? static_cast<T*>(bus_ptr(addr)) : nullptr;
}
inline uint32_t eng_addr(const void* p) { return p ? bus_addr(p) : 0; }
