// Five-slot cache of decompressed old blocks. A slot holds wdxG's cache
// block size bytes; the slot buffers lie one after the other, so a run of
// consecutive slots is one buffer for a block of up to five slot sizes.
// Keys are the engine addresses of the blocks' table entries (0: free).
#pragma once
#include <stdint.h>

constexpr uint32_t BLOCK_CACHE_SLOTS = 5;

struct BlockCacheSlot {
  uint32_t key;
  uint8_t* buffer;
  uint32_t stamp;  // 0 is the oldest
};

extern BlockCacheSlot BlockCache[BLOCK_CACHE_SLOTS];
extern uint32_t BlockCacheCounter;  // next stamp; never reset
extern uint8_t* BlockCacheSpare;    // sectorSz + 48 bytes of compressed input

// Empty slots with their buffers, and the spare buffer. 0, or the
// allocator's failure.
uint32_t block_cache_init();
// The first slot of a run for a block of size bytes: a run that carries
// the key (*hit = 1), else the run whose first slot was claimed longest ago,
// now carrying the key (*hit = 0). -1 when the block needs more than five
// slots (or the slot size is 0); the cache is then unchanged.
int32_t block_cache_claim(uint32_t key, uint32_t size, uint32_t* hit);
// Frees the slot and the following ones that carry its key; -1: nothing.
void block_cache_invalidate(int32_t slot);
