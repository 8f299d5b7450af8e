// Zeroed blocks from two fixed RAM windows that never free.
#pragma once
#include <stdint.h>

// 32-byte aligned, `size` bytes zeroed; nullptr when the window is exhausted.
void* bump_alloc(uint32_t size);
void* bump_alloc_high(uint32_t size);
void bump_free(void* ptr);
