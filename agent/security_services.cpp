/*
 * Finds the boot loader's verify routine, lends the loader the agent's allocation routines, and
 * passes digests to that routine. security_services_init must succeed before
 * security_verify_digest can give a verdict; g_verify carries the routine's address between them
 * and stays 0 until setup is complete.
 */
#include "agent/security_services.h"

#include "agent/sha1.h"
#include "board/platform/boot_loader_call.h"
#include "board/platform/bump_alloc.h"
#include "board/platform/bus_addr.h"
#include "board/platform/mem_ops.h"
#include "board/platform/memory_map.h"
#include "board/platform/le_bytes.h"

namespace {

constexpr uint32_t kSecurityTag = 4;
constexpr uint32_t kRecordBytes = 12;
constexpr uint32_t kBlockBias = 0x80000 + 0x300;
// Nine words: the last one read is word 8, which ends at byte 36 (0x24).
constexpr uint32_t kBlockMinBytes = 0x24;
// The largest pointer plus the bias is 0x7FCFF + 0x80300 = 0xFFFFF, just below kCodeLimit.
constexpr uint32_t kMaxPointer = 0x7FCFF;
constexpr uint32_t kCodeLimit = 0x100000;  // routines must lie below

uint32_t g_verify;           // 0 while no services are set up
uint8_t g_digest[SHA1_DIGEST_BYTES];

// Blocks handed out by agent_alloc, with their sizes.
struct AllocRecord {
  void* block;
  uint32_t size;
};
constexpr uint32_t kMaxRecords = 64;
AllocRecord g_allocs[kMaxRecords];
uint32_t g_alloc_count;

AllocRecord* find_alloc(void* block) {
  for (uint32_t i = 0; i < g_alloc_count; ++i)
    if (g_allocs[i].block == block) return &g_allocs[i];
  return nullptr;
}

// The address the boot loader calls a lent routine at. On the handset code
// addresses are 32-bit; on the host the simulated boot loader only records
// the word and never calls back.
template <typename Fn>
uint32_t routine_addr(Fn* fn) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

}  // namespace

void* agent_alloc(uint32_t size) {
  // Checked before allocating, so no block is handed out without a record of its size.
  if (g_alloc_count == kMaxRecords) return nullptr;
  void* block = bump_alloc(size);
  if (block) g_allocs[g_alloc_count++] = {block, size};
  return block;
}

void* agent_realloc(void* pointer, uint32_t size) {
  // A null pointer leaves old null and makes this a plain allocation.
  AllocRecord* old = pointer ? find_alloc(pointer) : nullptr;
  if (size == 0) {
    if (pointer) bump_free(pointer);
    return nullptr;
  }
  if (pointer && !old) return nullptr;
  void* block = agent_alloc(size);
  // The old block is not freed here, so the caller still owns it when the new allocation fails.
  if (!block) return nullptr;
  if (old) {
    mem_copy(block, old->block, old->size < size ? old->size : size);
    bump_free(old->block);
  }
  return block;
}

int32_t security_services_init() {
  // Cleared first, so a failed repeat setup does not leave an earlier routine in use.
  g_verify = 0;
  const auto* list = static_cast<const uint8_t*>(bus_ptr(BOOT_RECORD_LIST_START));
  const uint8_t* record = nullptr;
  for (uint32_t off = 0; off <= BOOT_RECORD_LIST_END - BOOT_RECORD_LIST_START; off += kRecordBytes) {
    if (get_le32(list + off) == kSecurityTag) {
      record = list + off;
      break;
    }
  }
  if (!record) return 1;
  // A record is three little-endian words: tag, length, pointer.
  const uint32_t length = get_le32(record + 4);
  const uint32_t pointer = get_le32(record + 8);
  if (length < 4 || pointer > kMaxPointer) return 1;
  const uint32_t block_addr = pointer + kBlockBias;
  if (length < kBlockMinBytes) return 1;
  // The words read below must lie inside the boot loader's area.
  if (block_addr + kBlockMinBytes > BOOT_LOADER_AREA_BASE + BOOT_LOADER_AREA_SIZE) return 1;
  const auto* block = static_cast<const uint8_t*>(bus_ptr(block_addr));
  const uint32_t verify = get_le32(block + 4);
  if (verify >= kCodeLimit) return 1;

  const uint32_t lend[3] = {routine_addr(agent_alloc), routine_addr(bump_free), routine_addr(agent_realloc)};
  for (uint32_t i = 0; i < 3; ++i) {
    // Words 6, 7 and 8 are routines that take the address of alloc, free and realloc in that
    // order, matching lend[]. One at or above the limit is skipped without failing the setup.
    const uint32_t fn = get_le32(block + 4 * (6 + i));
    if (fn < kCodeLimit) boot_loader_call(fn, lend[i]);
  }
  // The digest buffer is static, so its registered address stays valid for later verify calls.
  bus_region_register(g_digest, sizeof g_digest);
  g_verify = verify;
  return 0;
}

uint32_t security_verify_digest(uint32_t length, const uint8_t* data, uint32_t signature_length,
                                const uint8_t* signature) {
  if (!g_verify) return 1;
  // The digest must be complete before the call, as the routine receives only its address.
  sha1_hash(data, length, g_digest);
  return boot_loader_call(g_verify, 0, SHA1_DIGEST_BYTES, bus_addr(g_digest), signature_length,
                          bus_addr(signature));
}
