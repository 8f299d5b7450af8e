/*
 * Runs an image update over mem_port and condenses the outcome into eight words.
 * engine_work_prepare must come first, as it lays out the flash and backup and points mem_port at
 * them. engine_work_run then updates once, or twice when a cut is asked for, with flash, backup
 * and RAM carried into the second run.
 */
#include "tests/arm/work/engine_work.h"

#include "codecs/codec_checksum.h"
#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/port_layer.h"
#include "tests/arm/work/arena_peak.h"
#include "tests/arm/work/mem_port.h"

namespace {

// The settings are made anew here, so the resuming run starts with the same ones as the cut run.
uint32_t run_once(uint8_t* ram) {
  PortUserData = &mem_port;
  PortVariant = PORT_VARIANT_SERVED;
  DeltaBaseOffset = 0;
  EngineModeFlags = 0;
  wdxG.flags = 0;
  uint32_t bck[WORK_BACKUP_BLOCKS];
  // Backup addresses are offsets into the backup buffer: 0, 512 and so on up to 3584.
  for (uint32_t i = 0; i < WORK_BACKUP_BLOCKS; i++) bck[i] = i * WORK_BLOCK;
  const uint32_t zeros[3] = {0, 0, 0};
  return update_image(&mem_port, 0, mem_port.flash_size, eng_addr(ram), WORK_ENGINE_RAM, 0, 0, bck, 2, OP_UPDATE,
                      UPDATE_RESUME_BLOCK_SIZE, zeros);
}

}  // namespace

bool engine_work_prepare(const uint8_t* delta, uint32_t delta_size, const uint8_t* old_image, uint32_t old_size,
                         uint32_t new_size, uint8_t* flash, uint32_t flash_room,
                         uint8_t backup[WORK_BACKUP_BLOCKS * WORK_BLOCK]) {
  const uint32_t larger = old_size > new_size ? old_size : new_size;
  // Rounds up to whole blocks before adding the spare ones: 1000 bytes take 2 blocks, plus 4, so
  // 3072 bytes.
  const uint32_t size = ((larger + WORK_BLOCK - 1) / WORK_BLOCK + WORK_BLOCKS_BEHIND) * WORK_BLOCK;
  if (size > flash_room) return false;
  mem_set(flash, 0xFF, size);
  mem_copy(flash, old_image, old_size);
  mem_set(backup, 0xFF, WORK_BACKUP_BLOCKS * WORK_BLOCK);
  // Only pointers are kept, so the caller's buffers must outlive the runs.
  mem_port = MemPort{delta, delta_size, flash, size, backup, WORK_BACKUP_BLOCKS * WORK_BLOCK, WORK_BLOCK, 0, 0};
  return true;
}

EngineOutcome engine_work_run(uint8_t* ram, uint32_t cut_at) {
  EngineOutcome o{};
  // Filled once, before the first run, so that the resuming run finds the RAM as the cut run left
  // it.
  mem_set(ram, 0xA5, WORK_ENGINE_RAM);
  arena_peak_reset();
  mem_port.writes = 0;
  mem_port.cut_at = cut_at;
  if (cut_at) {
    o.first = run_once(ram);
    // Without this the second run could be cut too; writes is left alone and keeps counting.
    mem_port.cut_at = 0;
    o.cut_flash_crc = static_cast<uint32_t>(crc32(0, mem_port.flash, mem_port.flash_size));
    o.cut_backup_crc = static_cast<uint32_t>(crc32(0, mem_port.backup, mem_port.backup_size));
  }
  o.result = run_once(ram);
  o.low_peak = arena_peak_low();
  o.high_peak = arena_peak_high();
  o.writes = mem_port.writes;
  // Clamped so that the two parts stay inside the RAM and do not overlap: peaks of 6 and 4 MiB are
  // summed as 6 and 2. The outcome keeps the unclamped peaks.
  const uint32_t low = o.low_peak < WORK_ENGINE_RAM ? o.low_peak : WORK_ENGINE_RAM;
  const uint32_t high = o.high_peak < WORK_ENGINE_RAM - low ? o.high_peak : WORK_ENGINE_RAM - low;
  uint32_t crc = static_cast<uint32_t>(crc32(0, ram, low));
  // Starting from the first CRC gives one checksum, as if the high part followed the low one.
  o.arena_crc = static_cast<uint32_t>(crc32(crc, ram + WORK_ENGINE_RAM - high, high));
  return o;
}

void engine_outcome_encode(const EngineOutcome& o, uint8_t out[ENGINE_OUTCOME_WORDS * 4]) {
  // This order must match the initializer in engine_outcome_decode.
  const uint32_t w[ENGINE_OUTCOME_WORDS] = {o.first,  o.result,        o.low_peak,       o.high_peak,
                                            o.writes, o.cut_flash_crc, o.cut_backup_crc, o.arena_crc};
  for (uint32_t i = 0; i < ENGINE_OUTCOME_WORDS; i++) put_le32(out + 4 * i, w[i]);
}

EngineOutcome engine_outcome_decode(const uint8_t in[ENGINE_OUTCOME_WORDS * 4]) {
  return EngineOutcome{get_le32(in),      get_le32(in + 4),  get_le32(in + 8), get_le32(in + 12),
                       get_le32(in + 16), get_le32(in + 20), get_le32(in + 24), get_le32(in + 28)};
}
