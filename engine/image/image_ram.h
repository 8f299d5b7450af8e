// Fast translation between engine addresses and pointers for the engine RAM
// that update_image was given (the allocator's arena). Addresses outside it
// (the internal-RAM sub-region) go through eng_ptr / eng_addr.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/engine_addr.h"

extern uint32_t ImageRamStart;
extern uint32_t ImageRamSize;
extern uintptr_t ImageRamBias;  // pointer value minus engine address inside the arena

// Binds the translation to [start, start + size); size 0 unbinds.
void image_ram_bind(uint32_t start, uint32_t size);

template <typename T = uint8_t>
inline T* ram_ptr(uint32_t addr) {
  if (addr - ImageRamStart < ImageRamSize) return reinterpret_cast<T*>(ImageRamBias + addr);
  return eng_ptr<T>(addr);
}
inline uint32_t ram_addr(const void* p) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(p) - ImageRamBias;
  if (p && v - ImageRamStart < ImageRamSize) return static_cast<uint32_t>(v);
  return eng_addr(p);
}
