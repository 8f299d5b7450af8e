// Zeroed blocks from two fixed RAM windows that never free.
//
// Main window 0x05800000 to 0x0FF00000: every block of the system but the
// update package image, which comes from the high window 0x40000000 to
// 0x4FF00000. Blocks are 32-byte aligned; a request takes its size rounded
// up to 32 bytes, and only `size` bytes are zeroed. A reboot ends everything.
#pragma once
#include <stdint.h>

// One window: the current end (a bus address, a multiple of 32) only grows,
// up to the limit.
struct BumpWindow {
  uint32_t end;
  uint32_t limit;
};

// A block of `size` zeroed bytes at the window's end; nullptr, with the window
// unchanged, when the rounded end would pass the limit or 32 bits. A new end
// equal to the limit is accepted; size 0 answers the current end.
void* bump_window_alloc(BumpWindow* window, uint32_t size);

void* bump_alloc(uint32_t size);       // main window
void* bump_alloc_high(uint32_t size);  // high window
// Does nothing: blocks are never reclaimed.
void bump_free(void* ptr);
