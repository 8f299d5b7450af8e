// The unit store over a RAM flash, run the same way on the ARM core and on
// the host: a format, then rounds that rewrite six units and commit, with
// the power cut at one flash operation (it and every later one fail, and
// the workload stops there); then a new boot opens the store and reads the
// units back.
#pragma once
#include <stdint.h>

struct KvOutcome {
  uint32_t ops;         // flash operations the first boot attempted
  uint32_t open;        // the second boot's open (UnitStoreStatus)
  uint32_t flash_crc;   // CRC-32 of the whole flash after the second open
  uint32_t units_crc;   // CRC-32 over every unit read back (id, size, data)
  uint32_t consistent;  // 1: each unit holds its last committed or its in-flight value
};
constexpr uint32_t KV_OUTCOME_WORDS = 5;

// cut_at: the 1-based flash operation at which the power goes (0: none);
// torn: that operation is left half done (a write programs the first half
// of its bytes, an erase erases the first half of the block) instead of
// not done at all.
KvOutcome kv_work_run(uint32_t cut_at, bool torn);
