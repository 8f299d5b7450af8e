// The registry of raw partitions.
#include "board/nand/raw_partition.h"

#include "board/platform/console_log.h"
#include "board/platform/mem_ops.h"

namespace {
// Static storage starts zeroed, so the table is empty until the first add; lookups stay below
// `count`.
RawPartitionTable g_table;

bool name_equals(const char (&stored)[16], const char* name) {
  for (uint32_t i = 0; i < 16; i++) {
    // A shorter `name` differs at its terminator and returns here, so it is not read past its end.
    if (stored[i] != name[i]) return false;
    if (name[i] == '\0') return true;
  }
  return name[16] == '\0';  // a stored name of 16 characters, unterminated
}
}  // namespace

RawPartitionTable* raw_partition_table() { return &g_table; }

uint32_t raw_partition_count() { return g_table.count; }

const RawPartition* raw_partition_find(const char* name) {
  if (name == nullptr) return nullptr;
  for (uint32_t i = 0; i < g_table.count; i++)
    if (name_equals(g_table.records[i].name, name)) return &g_table.records[i];
  return nullptr;
}

int32_t raw_partition_try_add(const RawPartition* record) {
  if (g_table.count >= RAW_PARTITION_MAX) {
    // One byte more than the field: a stored name may fill all 16 characters without a terminator,
    // which %s needs.
    char name[17];
    mem_copy(name, record->name, 16);
    name[16] = '\0';
    LOG("Raw partition table full, %s not added\n", name);
    return -1;
  }
  // Goes into the slot just past the last record; the increment that follows makes it visible to
  // lookups.
  mem_copy(&g_table.records[g_table.count], record, sizeof(RawPartition));
  g_table.count++;
  return 0;
}

void raw_partition_add(const RawPartition* record) { (void)raw_partition_try_add(record); }
