/*
 * Keeps the registry in one static table that is filled in order and searched from the start, so
 * the first of two equal names wins. Clearing resets only the count.
 */
#include "tests/support/fake_raw_partitions.h"

#include <cstring>

#include "board/nand/raw_partition.h"

namespace {
RawPartitionTable g_table;
}  // namespace

void fake_raw_partitions_clear() { g_table.count = 0; }

uint32_t raw_partition_count() { return g_table.count; }

const RawPartition* raw_partition_find(const char* name) {
  for (uint32_t i = 0; i < g_table.count; ++i)
    if (std::strncmp(g_table.records[i].name, name, sizeof g_table.records[i].name) == 0) return &g_table.records[i];
  return nullptr;
}

int32_t raw_partition_try_add(const RawPartition* record) {
  if (g_table.count >= RAW_PARTITION_MAX) return -1;
  g_table.records[g_table.count++] = *record;
  return 0;
}

// Once the table is full the record is dropped and the caller isn't told.
void raw_partition_add(const RawPartition* record) { (void)raw_partition_try_add(record); }

RawPartitionTable* raw_partition_table() { return &g_table; }
