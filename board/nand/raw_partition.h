// Named raw NAND partitions and the flash operations over them. Block and
// page numbers are absolute (page = block x 64 + page in block).
#pragma once
#include <stdint.h>

#include "board/nand/nand_status.h"

struct RawPartition {
  char name[16];           // NUL-padded
  uint32_t first_block;
  uint32_t block_count;
  uint32_t ecc_layout;     // EccLayout
  uint32_t page_data_size; // 2048
};

constexpr uint32_t RAW_PARTITION_MAX = 16;

uint32_t raw_partition_count();
// First record whose name equals `name`; nullptr when none.
const RawPartition* raw_partition_find(const char* name);
void raw_partition_add(const RawPartition* record);

// Flash operations over a partition P (see nand_status.h for results).
int32_t nand_erase_block(const RawPartition* p, uint32_t block);
int32_t nand_is_bad_block(const RawPartition* p, uint32_t block);
int32_t nand_mark_bad_block(const RawPartition* p, uint32_t block);
int32_t nand_erase_or_retire(const RawPartition* p, uint32_t block);
int32_t nand_erase_partition(const RawPartition* p);
int32_t nand_read_page(const RawPartition* p, void* out, uint32_t page, uint32_t length);
int32_t nand_write_page_verified(const RawPartition* p, const void* data, uint32_t page, uint32_t length);
int32_t nand_read_partition(const RawPartition* p, void* buffer, uint32_t length);
int32_t nand_write_partition(const RawPartition* p, const void* data, uint32_t length);
