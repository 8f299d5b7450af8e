// One image update over the memory port, run the same way on the ARM core
// and on the host: update_image with Op 0 on a partition of 512-byte blocks
// with two backup buffers of four blocks; with a cut, the first run loses
// power at that write and a second run resumes.
#pragma once
#include <stdint.h>

constexpr uint32_t WORK_BLOCK = 512;
constexpr uint32_t WORK_BACKUP_BLOCKS = 8;
constexpr uint32_t WORK_ENGINE_RAM = 0x800000;  // the agent's 8 MiB
// Where the engine RAM lies on both builds (on the host inside the
// simulator's main RAM window), so that the records the engine leaves in
// its arena, addresses included, can be compared byte for byte.
constexpr uint32_t WORK_ENGINE_RAM_ADDR = 0x05801000;

struct EngineOutcome {
  uint32_t first;      // the cut run's result (0 without a cut)
  uint32_t result;     // the last run's result
  uint32_t low_peak;   // arena high-water marks over both runs
  uint32_t high_peak;
  uint32_t writes;     // block and backup writes over both runs
  // After the cut run (0 without a cut): CRC-32 of the partition and of the
  // backup buffers, the power-fail state the resume starts from.
  uint32_t cut_flash_crc;
  uint32_t cut_backup_crc;
  // CRC-32 of the arena's used low and high parts after the last run (the
  // RAM starts each case filled with 0xA5).
  uint32_t arena_crc;
};
constexpr uint32_t ENGINE_OUTCOME_WORDS = 8;

// Blocks the partition runs past the larger image.
constexpr uint32_t WORK_BLOCKS_BEHIND = 4;

// Points mem_port at the delta and at a partition in `flash` holding the
// old image (0xFF behind it, WORK_BLOCKS_BEHIND blocks past the larger
// image), with erased backup buffers of WORK_BACKUP_BLOCKS blocks. False
// when `flash_room` is too small.
bool engine_work_prepare(const uint8_t* delta, uint32_t delta_size, const uint8_t* old_image, uint32_t old_size,
                         uint32_t new_size, uint8_t* flash, uint32_t flash_room,
                         uint8_t backup[WORK_BACKUP_BLOCKS * WORK_BLOCK]);

// mem_port holds the delta, the old partition and the backup buffers; ram
// is WORK_ENGINE_RAM bytes of engine RAM at WORK_ENGINE_RAM_ADDR.
EngineOutcome engine_work_run(uint8_t* ram, uint32_t cut_at);

// The outcome as little-endian words and back.
void engine_outcome_encode(const EngineOutcome& o, uint8_t out[ENGINE_OUTCOME_WORDS * 4]);
EngineOutcome engine_outcome_decode(const uint8_t in[ENGINE_OUTCOME_WORDS * 4]);
