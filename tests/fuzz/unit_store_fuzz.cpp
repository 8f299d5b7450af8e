// Input: byte 0 flags (bit 0: fix the checksum of every block that carries
// the magic, so mutations reach past it), byte 1 the blocks that read as
// bad (bits 0-3) or fail to read (bits 4-7), then the flash from its first
// byte; the rest of the four blocks is erased.
//
// After opening: every unit the cursor sees reads back; a write and commit
// that succeed read back after the store is opened again.
//
// Bytes after the four blocks are operations, four bytes each, on units
// kFirstId..kFirstId+7 in buffered mode: {kind % 3 (write, delete,
// commit), unit, length low, length high}. Every answer is checked against
// a model: a failed write or delete leaves the unit as it was, and after
// the store is opened again each unit holds its last committed value (or,
// when a commit failed, that or the value the commit was writing).
#include <cstring>
#include <optional>

#include "board/unitstore/unit_store_core.h"
#include "tests/fuzz/unit_store_fuzz.h"

namespace {

constexpr uint32_t kBlock = 8192;
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kBase = 0x40000;
uint8_t g_flash[kBlock * kBlocks];
static_assert(sizeof g_flash == UNIT_STORE_FUZZ_FLASH_BYTES);
uint8_t g_bad, g_unreadable;
alignas(16) uint8_t g_arena[4u << 20];
size_t g_arena_used;

bool inside(uint32_t addr, uint32_t len) {
  return addr >= kBase && uint64_t(addr) + len <= kBase + sizeof g_flash;
}
uint32_t block_of(uint32_t addr) { return (addr - kBase) / kBlock; }

int32_t f_read(uint32_t addr, void* buf, uint32_t len) {
  if (!inside(addr, len)) __builtin_trap();  // the store asked outside its blocks
  if (len && (g_unreadable >> block_of(addr)) & 1) return 0;
  if (len) std::memcpy(buf, g_flash + (addr - kBase), len);
  return 1;
}
int32_t f_write(uint32_t addr, const void* data, uint32_t len) {
  if (!inside(addr, len) || len == 0 || block_of(addr) != block_of(addr + len - 1)) __builtin_trap();
  if ((g_bad >> block_of(addr)) & 1) return 0;
  const auto* d = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < len; i++) g_flash[addr - kBase + i] &= d[i];
  return 1;
}
int32_t f_erase(uint32_t addr) {
  if (!inside(addr, kBlock) || (addr - kBase) % kBlock) __builtin_trap();
  if ((g_bad >> block_of(addr)) & 1) return 1;  // retired
  std::memset(g_flash + (addr - kBase), 0xFF, kBlock);
  g_unreadable &= static_cast<uint8_t>(~(1u << block_of(addr)));
  return 1;
}
int32_t f_is_bad(uint32_t addr) { return (g_bad >> block_of(addr)) & 1; }
void* f_alloc(uint32_t size) {
  const size_t n = (size_t(size) + 15) & ~size_t(15);
  if (size == 0 || g_arena_used + n > sizeof g_arena) return nullptr;
  void* p = g_arena + g_arena_used;
  g_arena_used += n;
  return p;
}
void f_free(void*) {}

const UnitStoreCallbacks kCallbacks = {f_read, f_write, f_erase, f_is_bad, f_alloc, f_free};

UnitStoreStatus open_store(uint8_t mode) {
  unit_store = UnitStore{};
  return kv_configure_and_open(&kCallbacks, mode, 2, kBase, kBlock, kBlocks);
}

void fix_checksums() {
  for (uint32_t b = 0; b < kBlocks; b++) {
    uint8_t* blk = g_flash + b * kBlock;
    const uint32_t magic = blk[0] | blk[1] << 8 | blk[2] << 16 | uint32_t(blk[3]) << 24;
    if (magic != UNIT_STORE_MAGIC) continue;
    const uint32_t sum = kv_block_checksum(blk, kv_block_used_size(blk, kBlock));
    for (int i = 0; i < 4; i++) blk[4 + i] = static_cast<uint8_t>(sum >> (8 * i));
  }
}

constexpr uint32_t kFirstId = 4240;
constexpr uint32_t kUnits = 8;
using Value = std::optional<std::vector<uint8_t>>;

Value read_unit(uint32_t id) {
  uint32_t size = 0;
  const UnitStoreStatus s = kv_unit_find_size(id, &size);
  if (s == KV_ERR_NO_UNIT) return std::nullopt;
  std::vector<uint8_t> v(size);
  if (s != KV_OK || size > kBlock || kv_read(id, v.data(), size) != KV_OK) __builtin_trap();
  return v;
}

void check_unit(uint32_t id, const Value& want) {
  if (read_unit(id) != want) __builtin_trap();  // the store and the model differ
}

// The operations at `ops` over the store as the fuzz input left it.
void run_operations(const uint8_t* ops, size_t count) {
  if (open_store(KV_MODE_READ | KV_MODE_BUFFERED) != KV_OK) {
    kv_close();
    return;
  }
  Value committed[kUnits], pending[kUnits];
  for (uint32_t i = 0; i < kUnits; i++) committed[i] = pending[i] = read_unit(kFirstId + i);
  bool commit_failed = false;
  for (size_t n = 0; n < count && !commit_failed; n++) {
    const uint8_t* op = ops + 4 * n;
    const uint32_t unit = op[1] % kUnits, id = kFirstId + unit;
    if (op[0] % 3 == 0) {
      std::vector<uint8_t> v((op[2] | op[3] << 8) % 3000);
      for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 7 + op[1] * 31 + n);
      if (kv_write(id, v.data(), static_cast<uint32_t>(v.size())) == KV_OK) pending[unit] = v;
      check_unit(id, pending[unit]);
    } else if (op[0] % 3 == 1) {
      const UnitStoreStatus s = kv_delete(id);
      if (s == KV_OK) pending[unit] = std::nullopt;
      else if (s == KV_ERR_NO_UNIT && pending[unit]) __builtin_trap();  // present, yet not found
      check_unit(id, pending[unit]);
    } else if (kv_commit() == KV_OK) {
      for (uint32_t i = 0; i < kUnits; i++) committed[i] = pending[i];
    } else {
      commit_failed = true;
    }
  }
  kv_close();
  if (open_store(KV_MODE_READ | KV_MODE_BUFFERED) != KV_OK) __builtin_trap();  // it opened before
  for (uint32_t i = 0; i < kUnits; i++) {
    const Value got = read_unit(kFirstId + i);
    if (got != committed[i] && !(commit_failed && got == pending[i])) __builtin_trap();
  }
  kv_close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::memset(g_flash, 0xFF, sizeof g_flash);
  std::memcpy(g_flash, data + 2, size - 2 < sizeof g_flash ? size - 2 : sizeof g_flash);
  if (data[0] & 1) fix_checksums();
  g_bad = data[1] & 0x0F;
  g_unreadable = data[1] >> 4;
  g_arena_used = 0;

  if (open_store(KV_MODE_READ) == KV_OK) {
    uint8_t buf[kBlock];
    uint32_t id, n;
    do {
      if (kv_current_size(&n) != KV_OK) break;
      if (n > kBlock || kv_read_current(&id, buf, sizeof buf) != KV_OK) __builtin_trap();
    } while (kv_next_unit() == KV_OK);
  }
  kv_close();

  const UnitStoreStatus s = open_store(KV_MODE_READ | KV_MODE_BUFFERED);
  if (s != KV_OK) {
    kv_close();
    return 0;
  }
  static const uint8_t value[300] = {1, 2, 3, 4, 5};
  const bool written = kv_write(4242, value, sizeof value) == KV_OK && kv_commit() == KV_OK;
  kv_close();
  if (written) {
    uint8_t back[sizeof value];
    if (open_store(KV_MODE_READ | KV_MODE_BUFFERED) != KV_OK || kv_read(4242, back, sizeof back) != KV_OK ||
        std::memcmp(back, value, sizeof value) != 0)
      __builtin_trap();  // a commit that answered done did not persist
    kv_close();
  }
  if (size > 2 + sizeof g_flash) run_operations(data + 2 + sizeof g_flash, (size - 2 - sizeof g_flash) / 4);
  return 0;
}

std::vector<uint8_t> unit_store_fuzz_seed() {
  std::memset(g_flash, 0xFF, sizeof g_flash);
  g_bad = g_unreadable = 0;
  g_arena_used = 0;
  open_store(KV_MODE_READ | KV_MODE_BUFFERED);
  kv_format(2);
  for (uint32_t i = 0; i < 6; i++) {
    uint8_t v[700];
    std::memset(v, static_cast<int>(i * 37), sizeof v);
    kv_write(100 + i, v, 100 * i + 3);
  }
  kv_commit();
  kv_close();
  std::vector<uint8_t> seed = {0, 0};
  seed.insert(seed.end(), g_flash, g_flash + 2 * kBlock);
  return seed;
}

std::vector<uint8_t> unit_store_fuzz_seed_with_operations() {
  std::vector<uint8_t> seed = unit_store_fuzz_seed();
  seed.resize(2 + sizeof g_flash, 0xFF);
  // Two units fill the first block; unit 0 then grows out of it into a new
  // block (a move the commit orders), one shrinks back, deletes between.
  static const uint8_t ops[][4] = {{0, 1, 0xB7, 0x0B}, {0, 2, 0xB7, 0x0B}, {2, 0, 0, 0}, {0, 0, 0x64, 0x00},
                                   {2, 0, 0, 0},       {0, 0, 0xB7, 0x0B}, {2, 0, 0, 0}, {0, 3, 0xF4, 0x01},
                                   {1, 1, 0, 0},       {0, 0, 0x10, 0x00}, {2, 0, 0, 0}, {1, 3, 0, 0},
                                   {0, 4, 0xD0, 0x07}, {2, 0, 0, 0}};
  for (const auto& op : ops) seed.insert(seed.end(), op, op + 4);
  return seed;
}
