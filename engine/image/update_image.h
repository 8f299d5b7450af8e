// update_image: applies one delta to one partition image in place, sector by
// sector, with CRC-32 sector signatures and a power-fail backup in the
// caller's backup buffers. A scout pass verifies the source and finds where
// an interrupted run stopped; an updating pass rebuilds the rest from there.
//
// Every read and write goes through the engine port (port_* dispatchers);
// the image core keeps no state in flash but the target sectors and the
// backup buffers, so a power cut at any write is resumed by calling
// update_image again with the same delta and Op 0: the scout recomputes the
// resume point from the sector signatures alone.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// Op: what update_image does. The installer passes 0 to 3.
enum : uint32_t {
  OP_UPDATE = 0,       // scout, then update (the real update)
  OP_ONLY_SCOUT = 1,   // verify that the image is the old version; no writes
  OP_DRY_RUN = 2,      // scout and update with every write turned into a signature check
  OP_NO_SCOUT = 3,     // update from order position 0 without a scout
  OP_REVERSE = 4,      // refused (0x80000132)
  OP_SCOUT_SAVE = 5,   // scout that keeps every section's state for OP_RUN_SAVED
  OP_RUN_SAVED = 100,  // continues the state an OP_SCOUT_SAVE call left
};

// Size of the optional resume block, three u32: a non-zero word 2 asks for a
// resume at ResumePoint word 2 - 1 of section 0 (updating pass only).
constexpr uint32_t UPDATE_RESUME_BLOCK_SIZE = 12;

// handle: the caller's user data, passed first to every port call.
// image_start: flash address of the partition image (sections are relative to it).
// image_size: passed through, not used.
// ram_start, ram_size: the engine RAM (engine addresses) for the allocator.
// internal_ram_start, internal_ram_size: the allocator's sub-region (size 0: none).
// bckbuffer: flash block addresses of the caller's backup buffers,
//   sector size / block size entries per buffer; num_buff: the buffer count.
// op: one of the Op values above.
// resume_size, resume_block: optional resume block (may be 0 / null).
//
// Returns 0 on success, else the first failure (EngineError), also left in
// wdxG.error. On failure nothing is rolled back: the flash holds a state from
// which a new call with Op 0 resumes.
EngineError update_image(void* handle, uint32_t image_start, uint32_t image_size, uint32_t ram_start,
                         uint32_t ram_size, uint32_t internal_ram_start, uint32_t internal_ram_size,
                         const uint32_t* bckbuffer, uint32_t num_buff, uint32_t op, uint32_t resume_size,
                         const uint32_t* resume_block);

// KRI versions the delta headers must carry.
constexpr uint32_t KRI_VERSION = 62300;
constexpr uint32_t KRI_SCOUT_VERSION = 62250;
uint32_t image_kri_version();
uint32_t image_scout_version();

// The engine's RAM test over the free part of the current allocator
// (mal_state): 0, or 0x8000001F (also in wdxG.error) when the RAM wraps or
// does not hold its values. Overwrites the free RAM.
EngineError check_memory();
