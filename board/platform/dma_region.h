// Carves buffers and command records out of the uncached DMA section.
// Blocks are never freed; each driver takes what it needs once at set-up.
#pragma once
#include <stdint.h>

// A block of `size` bytes aligned to `align` (a power of two, at least 4),
// zeroed, inside the DMA section; nullptr when the section is exhausted.
void* dma_alloc(uint32_t size, uint32_t align);
