// The unit store's NAND port: the six callbacks over the raw partition "kv".
// Addresses are bytes: absolute block x 131072 + page in block x 2048 + byte.
#pragma once
#include <stdint.h>

#include "board/nand/raw_partition.h"

struct UnitStoreGeometry {
  uint32_t base;        // byte address of the first block
  uint32_t block_size;  // page_data_size x 64
  uint8_t block_count;
};

// Record at the start of page 2 of "k7_boot" that moves "kv".
constexpr uint32_t UNIT_STORE_LOCATION_MAGIC = 0x0004CEEF;
struct UnitStoreLocation {
  uint32_t magic;
  uint32_t first_block;
  uint32_t block_count;
};

// Finds "kv" and remembers it; nullptr when not registered.
const RawPartition* kv_port_find_partition();
// Fills the geometry from "kv", first applying a UnitStoreLocation found on
// "k7_boot" page 2 (it changes the "kv" record itself). A location is taken
// only when its blocks lie on the chip, inside the byte addressing, and clear
// of every other registered partition. 1, or 0 without "kv" or "k7_boot".
int32_t kv_port_geometry(UnitStoreGeometry* geometry);

// Callbacks: 1 done, 0 failed; each answers 0 (does nothing) before "kv"
// was found.
int32_t kv_port_read(uint32_t address, void* buffer, uint32_t length);
// Inside one 128 KiB block; only erased pages are programmed (merging into
// a programmed page is refused). A page that fails verification retires the
// block.
int32_t kv_port_write(uint32_t address, const void* data, uint32_t length);
int32_t kv_port_erase(uint32_t block_address);
int32_t kv_port_is_bad(uint32_t block_address);
void* kv_port_alloc(uint32_t size);
void kv_port_free(void* memory);
void* kv_port_alloc_raw(uint32_t size);
void kv_port_free_raw(void* memory);

struct KvPortState {
  RawPartition* kv;
  const RawPartition* boot;
};
// Zero before the first kv_port_find_partition.
extern KvPortState kv_port_state;
