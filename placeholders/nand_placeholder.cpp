// PLACEHOLDER for the NAND driver and the raw partition registry until their
// modules land: no flash, no partitions. Delete this file when board/nand/
// provides them.
#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"

int32_t nand_present() { return 1; }
int32_t nand_init() { return -1; }

uint32_t raw_partition_count() { return 0; }
const RawPartition* raw_partition_find(const char*) { return nullptr; }
void raw_partition_add(const RawPartition*) {}
