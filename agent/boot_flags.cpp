/*
 * Sets the boot mode through a read, change and write of the stored boot flags record. The public
 * functions share write_with_mode for the last part, and a failed read or write ends in
 * fatal_error, so returning means the store took the record.
 */
#include "agent/boot_flags.h"

#include "agent/fatal_error.h"
#include "agent/status_word.h"
#include "board/unitstore/boot_flags_record.h"
#include "board/unitstore/unit_store.h"

namespace {

void write_with_mode(BootFlagsRecord* record, uint32_t mode) {
  // Stored flags 0x120001 with mode 0x100000 become 0x100001.
  record->flags = boot_flags_set_mode(record->flags, mode);
  record->word1 = 5;
  record->word2 = 3;
  record->word3 = 8;
  if (!unit_store_write_boot_flags(record)) fatal_error(FATAL_BOOT_FLAGS_WRITE);
}

void read_record(BootFlagsRecord* record) {
  *record = {0, 5, 3, 8};
  if (!unit_store_read_boot_flags(record)) fatal_error(FATAL_BOOT_FLAGS_READ);
}

}  // namespace

void update_state_reset() {
  BootFlagsRecord record;
  read_record(&record);
  write_with_mode(&record, BOOT_FLAG_NORMAL);
  // Written last, so a cut before it leaves the old status word beside mode normal.
  if (!unit_store_write_update_status(STATUS_IDLE)) fatal_error(FATAL_RESET_WRITE);
}

void boot_flags_write_normal() {
  BootFlagsRecord record = {0, 5, 3, 8};
  write_with_mode(&record, BOOT_FLAG_NORMAL);
}

int32_t boot_flags_update(uint32_t status) {
  BootFlagsRecord record;
  read_record(&record);
  const bool verified = status_outcome(status) == OUTCOME_RUNNING && status_step(status) == STEP_VERIFIED;
  write_with_mode(&record, verified ? BOOT_FLAG_VERIFIED : BOOT_FLAG_NORMAL);
  return 0;
}
