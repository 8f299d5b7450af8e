/*
 * Records the engine RAM range and its pointer bias, so that ram_ptr and ram_addr can translate by
 * plain arithmetic.
 */
#include "engine/image/image_ram.h"

uint32_t ImageRamStart;
uint32_t ImageRamSize;
uintptr_t ImageRamBias;

void image_ram_bind(uint32_t start, uint32_t size) {
  ImageRamStart = start;
  ImageRamSize = size;
  ImageRamBias = size ? reinterpret_cast<uintptr_t>(eng_ptr<uint8_t>(start)) - start : 0;
}
