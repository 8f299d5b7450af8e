// PLACEHOLDER for the NAND geometry and the raw partition flash operations
// until their modules land: no device, every operation fails. Delete this
// file when board/nand/ provides them.
#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"

uint32_t nand_page_size() { return 2048; }
uint32_t nand_block_size() { return 0x20000; }
int32_t nand_pages_per_block() { return 64; }

int32_t nand_erase_block(const RawPartition*, uint32_t) { return NAND_FAILURE; }
int32_t nand_is_bad_block(const RawPartition*, uint32_t) { return 0; }
int32_t nand_mark_bad_block(const RawPartition*, uint32_t) { return -1; }
int32_t nand_erase_or_retire(const RawPartition*, uint32_t) { return NAND_FAILURE; }
int32_t nand_erase_partition(const RawPartition*) { return -1; }
int32_t nand_read_page(const RawPartition*, void*, uint32_t, uint32_t) { return NAND_FAILURE; }
int32_t nand_write_page_verified(const RawPartition*, const void*, uint32_t, uint32_t) { return NAND_FAILURE; }
uint32_t nand_read_partition(const RawPartition*, void*, uint32_t) { return 0; }
uint32_t nand_write_partition(const RawPartition*, const void*, uint32_t) { return 0; }
