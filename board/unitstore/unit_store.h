// Persistent unit store API, as the update agent uses it. Every call retries
// the store up to three times; results are 1 done, 0 failed (the API's own
// convention, on which the agent relies; the core below answers a
// UnitStoreStatus, 0 done).
#pragma once
#include <stdint.h>

constexpr uint32_t UNIT_SW_VERSION = 2202;
constexpr uint32_t UNIT_QSD_VERSION = 2205;
constexpr uint32_t UNIT_UPDATE_CANCEL = 2227;
constexpr uint32_t UNIT_BOOT_FLAGS = 2301;
constexpr uint32_t UNIT_UPDATE_STATUS = 2401;
constexpr uint32_t UNIT_MIGRATION_STATE = 2402;
constexpr uint32_t UNIT_ENGINE_ERROR = 32401;
constexpr uint32_t UNIT_PARTITION_TABLE = 66666;

// Open and dirty flags of the API.
struct UnitStoreSession {
  uint32_t open;
  uint32_t dirty;
};
extern UnitStoreSession unit_store_session;

// Finds "kv" (relocated by "k7_boot" page 2 when it says so) and opens the
// store on area 2 for reading and buffered writing. Writes reach flash only
// at unit_store_commit; a power cut before it loses them, never older data.
int32_t unit_store_open();
int32_t unit_store_close();
int32_t unit_store_commit();
int32_t unit_store_write(uint32_t id, const void* data, uint32_t length);
// `length` must equal the unit's size.
int32_t unit_store_read(uint32_t id, void* buffer, uint32_t length);
// The unit's size; 0 when absent, when the store is not open, or when the
// store failed (see unit_store_probe to tell these apart).
uint32_t unit_store_size(uint32_t id);

enum UnitProbe : int32_t {
  UNIT_PROBE_PRESENT = 1,
  UNIT_PROBE_ABSENT = 0,
  UNIT_PROBE_FAILED = -1,  // the store could not answer: treat the unit as unknown
};
// Like unit_store_size, but says whether a 0 means absent or failed.
UnitProbe unit_store_probe(uint32_t id, uint32_t* size);

// The accessors that read a unit whole refuse (0, buffer untouched) a unit
// larger than their buffer: 4 bytes for the words, 16 for the boot flags.
struct BootFlagsRecord;
int32_t unit_store_write_update_status(uint32_t word);
int32_t unit_store_read_update_status(uint32_t* word);
int32_t unit_store_write_boot_flags(const BootFlagsRecord* record);
int32_t unit_store_read_boot_flags(BootFlagsRecord* record);
// Both texts into 64-byte buffers, NUL-terminated; a text that does not fit
// with its NUL fails the call.
int32_t unit_store_read_versions(char* software, char* customization);
int32_t unit_store_read_update_cancel(uint32_t* word);
int32_t unit_store_read_partition_table(void* buffer, uint32_t length);
int32_t unit_store_write_partition_table(const void* data, uint32_t length);
uint32_t unit_store_partition_table_size();
