// The NAND chips this board supports.
#pragma once
#include <stdint.h>

struct SupportedNandChip {
  uint32_t id;                  // maker bits 0-7, device 8-15, ID bytes 3 and 4 above
  uint32_t id_mask;             // bits of the ID word that must match
  uint32_t device_size;         // bytes (not read by the driver)
  uint32_t wide_bus;            // 1: 16-bit bus
  uint32_t page_size;
  uint32_t block_size;
  uint32_t spare_size;          // not read by the driver
  uint32_t flags;               // not read by the driver
  uint32_t cfg1_field17;
  uint32_t cfg0_erase_field27;
  uint32_t two_page_mark;       // mark in the first two pages of a block
  uint32_t cfg1_field2;
};
static_assert(sizeof(SupportedNandChip) == 48);

// Record 0 is never matched; the search runs over 1..NAND_CHIP_RECORDS-1.
constexpr uint32_t NAND_CHIP_RECORDS = 18;
extern const SupportedNandChip SupportedNandChipTable[NAND_CHIP_RECORDS];

// Largest page of the table and its raw size (main + spare, 528 per 512).
constexpr uint32_t NAND_MAX_PAGE_SIZE = 4096;
constexpr uint32_t NAND_MAX_RAW_PAGE = NAND_MAX_PAGE_SIZE / 512 * 528;
