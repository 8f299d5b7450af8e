/*
 * Simulates flash in one RAM array behind the store's callbacks, which take no context and so
 * reach their state through the global kv_flash. Reads, writes and erases look up the fault sets
 * by block index, and writes and erases also log the blocks they touch. A test calls reset, lays
 * out blocks with put, then kv_flash_boot before opening the store.
 */
#include "tests/unitstore_recovery/kv_callback_flash.h"

#include <cstdlib>
#include <cstring>

KvCallbackFlash kv_flash;

namespace {

KvCallbackFlash& F = kv_flash;

bool range_ok(uint32_t address, uint32_t length) {
  // The sum is 64-bit so a huge length cannot wrap; with 8192-byte blocks, 4 bytes at offset 8190
  // end at 8194 and are refused.
  return address / F.block_size < F.blocks &&
         static_cast<uint64_t>(address % F.block_size) + length <= F.block_size;
}

int32_t read(uint32_t address, void* buffer, uint32_t length) {
  if (!range_ok(address, length)) return 0;
  const uint32_t b = address / F.block_size;
  if (F.unreadable.count(b)) return 0;
  if (F.header_only.count(b) && address % F.block_size + length > KV_BLOCK_HEADER_SIZE) return 0;
  std::memcpy(buffer, F.bytes.data() + address, length);
  return 1;
}

int32_t write(uint32_t address, const void* data, uint32_t length) {
  if (!range_ok(address, length)) return 0;
  const uint32_t b = address / F.block_size;
  uint8_t* at = F.bytes.data() + address;
  for (uint32_t i = 0; i < length; i++)
    if (at[i] != 0xFF) return 0;  // only erased bytes take a program
  // Logged only once the range and erased checks pass, but before the fault: a failing 40-byte
  // write is listed and leaves 20 bytes programmed.
  F.written.push_back(b);
  const uint32_t n = F.failing_write.count(b) ? length / 2 : length;
  std::memcpy(at, data, n);
  return n == length ? 1 : 0;
}

int32_t erase(uint32_t block_address) {
  if (block_address % F.block_size != 0 || block_address / F.block_size >= F.blocks) return 0;
  const uint32_t b = block_address / F.block_size;
  // A stuck erase is logged as well, so the list holds attempts.
  F.erased.push_back(b);
  if (F.stuck_erase.count(b)) return 0;
  std::memset(F.block(b), 0xFF, F.block_size);
  return 1;
}

int32_t is_bad(uint32_t) { return 0; }

void* alloc(uint32_t size) {
  // Allocations are counted only while a limit is set; with 2, numbers 0 and 1 succeed and later
  // ones fail.
  if (F.fail_alloc_from >= 0 && F.allocs++ >= F.fail_alloc_from) return nullptr;
  F.live_allocations++;
  return std::malloc(size);
}

void release(void* memory) {
  if (memory == nullptr) return;
  F.live_allocations--;
  std::free(memory);
}

}  // namespace

const UnitStoreCallbacks KvCallbackFlash::callbacks = {read, write, erase, is_bad, alloc, release};

// Clears faults, logs and the live allocation count, so close the store first or its later
// releases drive that count negative.
void KvCallbackFlash::reset(uint32_t block_count, uint32_t size) {
  *this = KvCallbackFlash{};
  blocks = block_count;
  block_size = size;
  bytes.assign(static_cast<size_t>(blocks) * block_size, 0xFF);
}

void KvCallbackFlash::put(uint32_t index, const std::vector<uint8_t>& image) {
  std::memset(block(index), 0xFF, block_size);
  std::memcpy(block(index), image.data(), image.size());
}

bool KvCallbackFlash::erased_block(uint32_t index) {
  for (uint32_t i = 0; i < block_size; i++)
    if (block(index)[i] != 0xFF) return false;
  return true;
}

UnitStoreStatus kv_flash_boot() {
  // Close before zeroing unit_store, while it still refers to its allocations; flash bytes and
  // faults carry over to the new boot.
  kv_close();
  unit_store = UnitStore{};
  F.erased.clear();
  F.written.clear();
  return kv_configure(&KvCallbackFlash::callbacks, 0, F.block_size, F.blocks);
}
