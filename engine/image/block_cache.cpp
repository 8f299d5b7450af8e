/*
 * Caches blocks in a fixed slot array where data larger than one block takes a run of adjacent
 * slots under one key. Claiming finds a complete run or relabels an old one, with ageing by a
 * shared counter; init must have set the buffers first.
 */
#include "engine/image/block_cache.h"

#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

BlockCacheSlot BlockCache[BLOCK_CACHE_SLOTS];
uint32_t BlockCacheCounter = 1;
uint8_t* BlockCacheSpare;

uint32_t block_cache_init() {
  for (auto& s : BlockCache) {
    const uint32_t a = mal_allocate(wdxG.cacheBlockSize);
    if (!a && wdxG.cacheBlockSize) return wdxG.error;
    s = {0, ram_ptr(a), 0};
  }
  const uint32_t spare = mal_allocate_sub(wdxG.sectorSz + 48);
  if (!spare) return wdxG.error;
  BlockCacheSpare = ram_ptr(spare);
  return 0;
}

int32_t block_cache_claim(uint32_t key, uint32_t size, uint32_t* hit) {
  const uint32_t cb = wdxG.cacheBlockSize;
  *hit = 0;
  // Size 0 passes with n = 0 and reports a hit on slot 0.
  if (size && !cb) return -1;
  // Rounds up: with 4096-byte blocks, size 4097 gives 4096 / 4096 + 1 = 2 slots.
  const uint32_t n = size ? (size - 1) / cb + 1 : 0;
  if (n > BLOCK_CACHE_SLOTS) return -1;
  uint32_t best = 0, oldest = 0x7FFFFFFF;
  for (uint32_t i = 0; i + n <= BLOCK_CACHE_SLOTS; i++) {
    if (BlockCache[i].stamp < oldest) {
      oldest = BlockCache[i].stamp;
      best = i;
    }
    uint32_t j = 0;
    while (j < n && BlockCache[i + j].key == key) j++;
    if (j == n) {
      *hit = 1;
      return static_cast<int32_t>(i);
    }
  }
  // Keys change before new data is loaded, so a failed load needs block_cache_invalidate.
  for (uint32_t j = 0; j < n; j++) BlockCache[best + j] = {key, BlockCache[best + j].buffer, BlockCacheCounter + j};
  BlockCacheCounter += n;
  return static_cast<int32_t>(best);
}

// Clears forward only, so pass the run's first slot; stamp 0 makes these slots the oldest.
void block_cache_invalidate(int32_t slot) {
  if (slot < 0 || slot >= static_cast<int32_t>(BLOCK_CACHE_SLOTS)) return;
  const uint32_t key = BlockCache[slot].key;
  for (uint32_t i = static_cast<uint32_t>(slot); i < BLOCK_CACHE_SLOTS && BlockCache[i].key == key; i++)
    BlockCache[i].key = BlockCache[i].stamp = 0;
}
