// A flash behind UnitStoreCallbacks, for the unit store core's recovery
// paths: erase sets a block to 0xFF, a write only programs erased bytes and
// stays inside one block, and faults are set per block: an erase that takes
// neither (the block keeps its bytes), a write that stops half way, reads
// that fail (whole block, or only beyond the 12-byte header), and allocations
// that fail from a chosen one on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "board/unitstore/unit_store_core.h"

struct KvCallbackFlash {
  uint32_t block_size = 8192;
  uint32_t blocks = 6;
  std::vector<uint8_t> bytes;
  std::set<uint32_t> stuck_erase;     // erase fails, the bytes stay
  std::set<uint32_t> failing_write;   // write programs half, then fails
  std::set<uint32_t> unreadable;      // every read fails
  std::set<uint32_t> header_only;     // reads beyond the header fail
  int64_t fail_alloc_from = -1;       // allocation number (0-based) from which alloc fails
  int64_t allocs = 0;
  int64_t live_allocations = 0;
  std::vector<uint32_t> erased;       // blocks erased, in order
  std::vector<uint32_t> written;      // blocks written, in order

  void reset(uint32_t block_count = 6, uint32_t size = 8192);
  uint8_t* block(uint32_t index) { return bytes.data() + static_cast<size_t>(index) * block_size; }
  void put(uint32_t index, const std::vector<uint8_t>& image);
  bool erased_block(uint32_t index);
  static const UnitStoreCallbacks callbacks;
};

extern KvCallbackFlash kv_flash;

// The power-on state of the store (its RAM is zero at boot) over kv_flash:
// closes a store left open, then configures it; KV_OK or the configure error.
UnitStoreStatus kv_flash_boot();
