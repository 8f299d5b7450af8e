// PLACEHOLDER for the unit store API until its module lands: a store that
// cannot be opened, so every call fails (the update procedure stops on its
// fatal path). Delete this file when board/unitstore/ provides them.
#include "board/unitstore/boot_flags_record.h"
#include "board/unitstore/unit_store.h"

int32_t unit_store_open() { return 0; }
int32_t unit_store_close() { return 0; }
int32_t unit_store_commit() { return 0; }
int32_t unit_store_write(uint32_t, const void*, uint32_t) { return 0; }
int32_t unit_store_read(uint32_t, void*, uint32_t) { return 0; }
uint32_t unit_store_size(uint32_t) { return 0; }
UnitProbe unit_store_probe(uint32_t, uint32_t* size) {
  *size = 0;
  return UNIT_PROBE_FAILED;
}
int32_t unit_store_write_update_status(uint32_t) { return 0; }
int32_t unit_store_read_update_status(uint32_t*) { return 0; }
int32_t unit_store_write_boot_flags(const BootFlagsRecord*) { return 0; }
int32_t unit_store_read_boot_flags(BootFlagsRecord*) { return 0; }
int32_t unit_store_read_versions(char*, char*) { return 0; }
int32_t unit_store_read_update_cancel(uint32_t*) { return 0; }
int32_t unit_store_read_partition_table(void*, uint32_t) { return 0; }
int32_t unit_store_write_partition_table(const void*, uint32_t) { return 0; }
uint32_t unit_store_partition_table_size() { return 0; }
