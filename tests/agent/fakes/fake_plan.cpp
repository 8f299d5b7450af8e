// The partition plan as the plan description decides it; the migration
// state and the migrated table go through the unit store.
#include "agent/partition_plan.h"
#include "board/unitstore/unit_store.h"
#include "tests/agent/agent_world.h"

int32_t build_partition_list() { return world().plan.build_result; }

// A failed probe or read gives MIGRATION_UNKNOWN and writes nothing, so a store fault does not
// overwrite the saved state.
uint32_t migration_state_read() {
  uint32_t size = 0;
  const UnitProbe probe = unit_store_probe(UNIT_MIGRATION_STATE, &size);
  if (probe == UNIT_PROBE_FAILED) return MIGRATION_UNKNOWN;
  uint8_t b[4] = {};
  // A unit of the wrong size, say 3 bytes, is treated like an absent one and replaced by
  // MIGRATION_NONE.
  if (probe == UNIT_PROBE_ABSENT || size != 4) {
    migration_state_write(MIGRATION_NONE);
    return MIGRATION_NONE;
  }
  if (!unit_store_read(UNIT_MIGRATION_STATE, b, 4)) return MIGRATION_UNKNOWN;
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

int32_t migration_state_write(uint32_t state) {
  // Lowest byte first, the order migration_state_read puts together again: state 1 is stored as 01
  // 00 00 00.
  const uint8_t b[4] = {uint8_t(state), uint8_t(state >> 8), uint8_t(state >> 16), uint8_t(state >> 24)};
  return unit_store_write(UNIT_MIGRATION_STATE, b, 4) ? 0 : -1;
}

int32_t migrate_partition_table() {
  const int32_t r = world().plan.migrate_result;
  if (r == 0) {
    const uint8_t migrated[4] = {0, 1, 0, 0x10};
    // The table is written only when the plan reports 0, and a failed write turns that success
    // into -1.
    if (!unit_store_write_partition_table(migrated, 4)) return -1;
  }
  return r;
}

uint32_t amss_partition_bytes() { return world().plan.ram_bytes; }
int32_t store_src_elf_sizes(uint32_t, uint32_t, const PackageInfo*) {
  record_event("src-elf-sizes");
  return world().plan.store_sizes_result;
}
uint32_t src_elf_size(uint32_t) { return 0x1000; }
int32_t carve_image_backup(uint32_t, uint32_t) {
  record_event("carve");
  return world().plan.carve_result;
}
int32_t restore_bad_blocks(uint32_t mode) {
  record_event("bad-block-pass");
  return 0;
}
