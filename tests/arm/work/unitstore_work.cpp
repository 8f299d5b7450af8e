#include "tests/arm/work/unitstore_work.h"

#include "board/platform/mem_ops.h"
#include "board/unitstore/unit_store_core.h"
#include "codecs/codec_checksum.h"

namespace {

constexpr uint32_t kBlock = 16384;
constexpr uint32_t kBlocks = 6;
constexpr uint32_t kUnits = 6;
constexpr uint32_t kRounds = 4;
constexpr uint32_t kPool = 512 * 1024;
constexpr uint8_t kArea = 2;

uint8_t g_flash[kBlock * kBlocks];
alignas(8) uint8_t g_pool[kPool];
uint32_t g_pool_used;
uint32_t g_ops, g_cut_at;
bool g_torn;
bool g_power_off;

// Counts the operation; false once the power is gone. *torn: the power goes
// during this operation, which is left half done.
bool powered(bool* torn) {
  *torn = false;
  if (g_power_off) return false;
  g_ops++;
  if (g_cut_at && g_ops == g_cut_at) {
    g_power_off = true;
    *torn = g_torn;
  }
  return !g_power_off;
}

int32_t flash_read(uint32_t address, void* buffer, uint32_t length) {
  if (address > sizeof(g_flash) || length > sizeof(g_flash) - address) return 0;
  mem_copy(buffer, g_flash + address, length);
  return 1;
}

// Programming only clears bits, as on NAND.
int32_t flash_write(uint32_t address, const void* data, uint32_t length) {
  if (address > sizeof(g_flash) || length > sizeof(g_flash) - address) return 0;
  bool torn = false;
  const bool on = powered(&torn);
  if (!on && !torn) return 0;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  const uint32_t n = on ? length : length / 2;
  for (uint32_t i = 0; i < n; i++) g_flash[address + i] &= d[i];
  return on ? 1 : 0;
}

int32_t flash_erase(uint32_t block_address) {
  if (block_address % kBlock || block_address >= sizeof(g_flash)) return 0;
  bool torn = false;
  const bool on = powered(&torn);
  if (!on && !torn) return 0;
  mem_set(g_flash + block_address, 0xFF, on ? kBlock : kBlock / 2);
  return on ? 1 : 0;
}

int32_t flash_is_bad(uint32_t) { return 0; }

void* pool_alloc(uint32_t size) {
  size = (size + 7) & ~7u;
  if (size > kPool - g_pool_used) return nullptr;
  void* p = g_pool + g_pool_used;
  g_pool_used += size;
  return p;
}
void pool_free(void*) {}

const UnitStoreCallbacks kCallbacks = {flash_read, flash_write, flash_erase, flash_is_bad, pool_alloc, pool_free};

// A boot's RAM: the store and its memory start from zero.
void power_on() {
  unit_store = UnitStore{};
  g_pool_used = 0;
}

uint32_t unit_size(uint32_t round, uint32_t id) { return id * 1100 + round * 297; }

uint8_t unit_byte(uint32_t round, uint32_t id, uint32_t i) {
  return static_cast<uint8_t>((i * 31 + id * 7 + round * 101) ^ (i >> 5));
}

uint8_t g_unit[kUnits * 1100 + kRounds * 297];

void fill_unit(uint32_t round, uint32_t id) {
  for (uint32_t i = 0; i < unit_size(round, id); i++) g_unit[i] = unit_byte(round, id, i);
}

// Rounds committed (acknowledged) before the cut, and the round in flight.
uint32_t g_acked_rounds;

void first_boot() {
  power_on();
  if (kv_configure(&kCallbacks, 0, kBlock, kBlocks) != KV_OK) return;
  kv_open(kArea, KV_MODE_READ | KV_MODE_BUFFERED);  // blank flash: not open
  if (kv_format(2) != KV_OK || g_power_off) return;
  for (uint32_t round = 0; round < kRounds; round++) {
    for (uint32_t id = 1; id <= kUnits; id++) {
      fill_unit(round, id);
      if (kv_write(id, g_unit, unit_size(round, id)) != KV_OK || g_power_off) return;
    }
    if (kv_commit() != KV_OK || g_power_off) return;
    g_acked_rounds = round + 1;
  }
  kv_close();
}

// Whether `n` bytes at data are the unit's value in `round`.
bool is_value(uint32_t round, uint32_t id, const uint8_t* data, uint32_t n) {
  if (n != unit_size(round, id)) return false;
  for (uint32_t i = 0; i < n; i++)
    if (data[i] != unit_byte(round, id, i)) return false;
  return true;
}

}  // namespace

KvOutcome kv_work_run(uint32_t cut_at, bool torn) {
  mem_set(g_flash, 0, sizeof(g_flash));  // not erased: the format must erase
  g_ops = 0;
  g_cut_at = cut_at;
  g_torn = torn;
  g_power_off = false;
  g_acked_rounds = 0;
  first_boot();
  KvOutcome o{};
  o.ops = g_ops;

  g_cut_at = 0;
  g_power_off = false;
  power_on();
  o.open = static_cast<uint32_t>(kv_configure_and_open(&kCallbacks, KV_MODE_READ | KV_MODE_BUFFERED, kArea, 0,
                                                       kBlock, kBlocks));
  o.flash_crc = static_cast<uint32_t>(crc32(0, g_flash, sizeof(g_flash)));
  uint32_t crc = 0;
  bool consistent = true;
  for (uint32_t id = 1; id <= kUnits; id++) {
    uint32_t size = 0;
    const bool present = o.open == KV_OK && kv_unit_find_size(id, &size) == KV_OK && size <= sizeof(g_unit) &&
                         kv_read(id, g_unit, size) == KV_OK;
    if (!present) size = 0;
    uint8_t head[8];
    for (uint32_t k = 0; k < 4; k++) {
      head[k] = static_cast<uint8_t>(id >> (8 * k));
      head[4 + k] = static_cast<uint8_t>((present ? size : 0xFFFFFFFFu) >> (8 * k));
    }
    crc = static_cast<uint32_t>(crc32(crc, head, 8));
    crc = static_cast<uint32_t>(crc32(crc, g_unit, size));
    // The last acknowledged round's value, or the one in flight; before the
    // first commit the unit may also be absent.
    const bool acked_ok = g_acked_rounds == 0 ? !present : present && is_value(g_acked_rounds - 1, id, g_unit, size);
    const bool flight_ok = g_acked_rounds < kRounds && present && is_value(g_acked_rounds, id, g_unit, size);
    if (!acked_ok && !flight_ok) consistent = false;
  }
  // Without a cut the store must open with every round's last value.
  if (cut_at == 0 && (o.open != KV_OK || g_acked_rounds != kRounds)) consistent = false;
  o.units_crc = crc;
  o.consistent = consistent ? 1 : 0;
  if (o.open == KV_OK) kv_close();
  return o;
}
