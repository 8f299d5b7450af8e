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

// Flash operations over a partition; blocks and pages absolute, inside P.
// NandStatus results unless said otherwise.
int32_t nand_erase_block(const RawPartition* p, uint32_t block);
// 1 when the block carries a bad-block mark, else 0.
int32_t nand_is_bad_block(const RawPartition* p, uint32_t block);
// 0 once the mark is written and seen; -1 after three attempts.
int32_t nand_mark_bad_block(const RawPartition* p, uint32_t block);
// 0 erased; -2 the block is or has just been marked bad; -1 neither.
int32_t nand_erase_or_retire(const RawPartition* p, uint32_t block);
// 0, or -1 at the first block that could neither be erased nor retired.
int32_t nand_erase_partition(const RawPartition* p);
// Page read with three tries and blank-page recovery; -3 when length > page_data_size.
int32_t nand_read_page(const RawPartition* p, void* out, uint32_t page, uint32_t length);
// Write, read back and compare; -1 on a mismatch.
int32_t nand_write_page_verified(const RawPartition* p, const void* data, uint32_t page, uint32_t length);
// Bytes read from the partition's start, skipping bad blocks.
uint32_t nand_read_partition(const RawPartition* p, void* buffer, uint32_t length);
// Bytes written from the partition's start, retiring failing blocks.
uint32_t nand_write_partition(const RawPartition* p, const void* data, uint32_t length);
