// The engine's two-ended stack allocators over the engine RAM. Positions and
// sizes are 32-bit engine addresses (engine/engine_addr.h); every size is
// aligned up to 4; memory goes back by moving an end to a saved position.
#pragma once
#include <stdint.h>

struct RegionAllocator {
  uint32_t start;
  uint32_t finish;
  uint32_t curr_start;
  uint32_t curr_finish;
};

struct MalState {
  uint32_t start;
  uint32_t finish;
  uint32_t curr_start;
  uint32_t curr_finish;
  uint32_t subregion_start;  // 0: no sub-region
  uint32_t subregion_end;
  uint32_t subregion_next;
};

// The image update's and the codecs' allocator.
extern MalState mal_state;

namespace QDPIGlobalResources {
// The installer's allocator.
extern RegionAllocator mal;
}

void region_init(RegionAllocator* r, uint32_t base, uint32_t size);
uint32_t region_allocate(RegionAllocator* r, uint32_t size);
uint32_t region_allocate_from_end(RegionAllocator* r, uint32_t size);
uint32_t region_release_start(RegionAllocator* r, uint32_t position);
void region_release_end(RegionAllocator* r, uint32_t position);
// {count, size, address from the installer allocator's high end}; always 0.
uint32_t region_take_block(uint32_t* block_record, uint32_t count, uint32_t size);

void mal_create(uint32_t base, uint32_t size);
void mal_set_sub_region(uint32_t base, uint32_t size);
// 0 on exhaustion, with wdxG.error = ENGINE_ERR_NO_MEMORY.
uint32_t mal_allocate(uint32_t size);
uint32_t mal_allocate_from_end(uint32_t size);
uint32_t mal_allocate_sub(uint32_t size);
uint32_t mal_set_free_start(uint32_t position);
void mal_free_start(uint32_t position);
void mal_set_free_finish(uint32_t position);
void mal_free_to_start();
void mal_free_to_finish();
void mal_free_all();
