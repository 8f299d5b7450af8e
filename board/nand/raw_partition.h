// Named raw NAND partitions and the flash operations over them. Block and
// page numbers are absolute (page = block x 64 + page in block); every
// operation refuses a block or page outside the partition with -3 before it
// touches the flash. Results are NandStatus codes unless said otherwise.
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
static_assert(sizeof(RawPartition) == 32);

constexpr uint32_t RAW_PARTITION_MAX = 16;
constexpr uint32_t RAW_PAGES_PER_BLOCK = 64;  // every supported chip

struct RawPartitionTable {
  uint32_t count;
  RawPartition records[RAW_PARTITION_MAX];
};

uint32_t raw_partition_count();
// First record, in table order, whose name equals `name`; nullptr when none.
// The pointer stays valid for the whole run (records are never removed).
const RawPartition* raw_partition_find(const char* name);
// Copies the record into the next free slot. A name already present is
// added again. When the table is full the record is dropped and the refusal
// is logged.
void raw_partition_add(const RawPartition* record);
// The same, with the answer: 0 added, -1 refused (table full).
int32_t raw_partition_try_add(const RawPartition* record);
// The registry itself ("kv" may be corrected in place by the unit store port).
RawPartitionTable* raw_partition_table();

// Block operations.
NandStatus nand_erase_block(const RawPartition* p, uint32_t block);
// Erases whatever the block's mark says (for the bad-block test pass).
NandStatus nand_force_erase_block(const RawPartition* p, uint32_t block);
// 1 when a raw read of the page succeeds and every main and spare byte is
// 0xFF; 0 otherwise, outside the partition or without a device.
int32_t nand_page_is_blank(const RawPartition* p, uint32_t page);
// 1 when the block carries a bad-block mark or was retired in this run; 0
// otherwise (also outside the partition, without a device and in raw
// layout).
int32_t nand_is_bad_block(const RawPartition* p, uint32_t block);
// One attempt to write the mark (a raw page of zeros; on two-page chips the
// second page, then the first).
NandStatus nand_write_bad_mark(const RawPartition* p, uint32_t block);
// Retires the block: up to three attempts to write the mark and see it.
// When the mark does not take, the block goes on the run's retired list and
// tests bad until the next nand_init (a block whose mark cannot be written
// is never used again in this run). 0 retired; -1 no device or the list is
// full; -3 outside the partition.
NandStatus nand_mark_bad_block(const RawPartition* p, uint32_t block);
// Empties the run's retired list (nand_init does it).
void nand_retired_reset();
// 1 when the block (absolute number) is on the run's retired list: retired
// without a mark on flash, so a later run sees it good again; else 0.
int32_t nand_retired_unmarked(uint32_t block);
// 0 erased; -2 the block is or has just been retired (marked bad, or put on
// the run's retired list); -1 the erase failed and it could not be retired.
NandStatus nand_erase_or_retire(const RawPartition* p, uint32_t block);
// nand_erase_or_retire over every block: 0, or -1 at the first block that
// could neither be erased nor retired.
NandStatus nand_erase_partition(const RawPartition* p);

// Page operations; they move the partition's page_data_size bytes of a page
// (-3 when page_data_size is larger than the page the layout moves).
// One program of page_data_size bytes from `data`.
NandStatus nand_write_page(const RawPartition* p, const void* data, uint32_t page);
// One read; copies page_data_size bytes to `out` also when the read failed.
NandStatus nand_read_page_once(const RawPartition* p, void* out, uint32_t page);
// Read with three tries; a page that fails ECC but reads raw as all 0xFF is
// erased and answers 0 with `length` bytes of 0xFF. -3 when length exceeds
// page_data_size.
NandStatus nand_read_page(const RawPartition* p, void* out, uint32_t page, uint32_t length);
// Write, read back and compare `length` bytes: 0; the write's or the read's
// failure; -1 on a mismatch; -3 when length exceeds page_data_size.
NandStatus nand_write_page_verified(const RawPartition* p, const void* data, uint32_t page, uint32_t length);

// Bytes read from the partition's start into `buffer`, skipping bad blocks:
// `length`, fewer when the partition ends first, 0 when a page read fails.
int32_t nand_read_partition(const RawPartition* p, void* buffer, uint32_t length);
// Writes `length` bytes from the partition's start, retiring blocks that
// fail, then erases every later block. Answers `length` when all is written,
// fewer when the partition ended first, -1 on any failure (so 0 means only a
// zero-length write that succeeded). A power cut leaves the partition partly
// written: the caller rewrites it.
int32_t nand_write_partition(const RawPartition* p, const void* data, uint32_t length);
// The same write with a status: 0 all written; -3 the partition ended first;
// -1 a failure. *written gets the bytes written from the start.
NandStatus nand_write_partition_status(const RawPartition* p, const void* data, uint32_t length,
                                       uint32_t* written);
