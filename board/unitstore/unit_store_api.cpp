// The unit store API: three tries per core call, answering 1 or 0.
#include "board/unitstore/kv_port.h"
#include "board/unitstore/unit_store.h"
#include "board/unitstore/unit_store_core.h"

// Wraps the core in a session whose two flags gate the calls: open is set once geometry,
// configuration and opening have succeeded in that order, and dirty is set by a successful write
// and cleared by a successful commit or by closing. Writes change the core's RAM copies, which
// reads see at once, and a commit carries them to flash.
UnitStoreSession unit_store_session;

namespace {
constexpr uint32_t kTries = 3;
constexpr uint8_t kAgentArea = 2;
// Without the write-through bit, kv_write and kv_delete leave flash alone until kv_commit.
constexpr uint8_t kAgentMode = KV_MODE_READ | KV_MODE_BUFFERED;
}  // namespace

int32_t unit_store_open() {
  kv_port_find_partition();
  UnitStoreGeometry g{};
  bool ok = false;
  for (uint32_t i = 0; i < kTries && !ok; i++) ok = kv_port_geometry(&g) == 1;
  if (!ok) return 0;
  const UnitStoreCallbacks cb = {kv_port_read,   kv_port_write, kv_port_erase,
                                 kv_port_is_bad, kv_port_alloc, kv_port_free};
  ok = false;
  for (uint32_t i = 0; i < kTries && !ok; i++) ok = kv_configure(&cb, g.base, g.block_size, g.block_count) == KV_OK;
  if (!ok) return 0;
  for (uint32_t i = 0; i < kTries; i++) {
    if (kv_open(kAgentArea, kAgentMode) == KV_OK) {
      unit_store_session.open = 1;
      return 1;
    }
  }
  return 0;
}

int32_t unit_store_close() {
  if (!unit_store_session.open) return 0;
  for (uint32_t i = 0; i < kTries; i++)
    if (kv_close() == KV_OK) break;
  // The session ends even if every kv_close try failed, so later reads and writes are refused
  // until a new open.
  unit_store_session.open = 0;
  unit_store_session.dirty = 0;
  return 1;
}

int32_t unit_store_commit() {
  // With nothing written since the last commit this answers 0, the same as a failure.
  if (!unit_store_session.open || !unit_store_session.dirty) return 0;
  for (uint32_t i = 0; i < kTries; i++) {
    if (kv_commit() == KV_OK) {
      unit_store_session.dirty = 0;
      return 1;
    }
  }
  return 0;
}

int32_t unit_store_write(uint32_t id, const void* data, uint32_t length) {
  if (!unit_store_session.open) return 0;
  for (uint32_t i = 0; i < kTries; i++) {
    if (kv_write(id, data, length) == KV_OK) {
      unit_store_session.dirty = 1;
      return 1;
    }
  }
  return 0;
}

int32_t unit_store_read(uint32_t id, void* buffer, uint32_t length) {
  if (!unit_store_session.open) return 0;
  for (uint32_t i = 0; i < kTries; i++)
    if (kv_read(id, buffer, length) == KV_OK) return 1;
  return 0;
}

uint32_t unit_store_size(uint32_t id) {
  uint32_t size = 0;
  // A zero-length unit also yields 0 and uses up all tries.
  for (uint32_t i = 0; i < kTries && size == 0; i++) size = kv_unit_size(id);
  return size;
}

UnitProbe unit_store_probe(uint32_t id, uint32_t* size) {
  *size = 0;
  if (!unit_store_session.open) return UNIT_PROBE_FAILED;
  for (uint32_t i = 0; i < kTries; i++) {
    const UnitStoreStatus s = kv_unit_find_size(id, size);
    if (s == KV_OK) return UNIT_PROBE_PRESENT;
    // Absence is a definite answer, so only other errors are retried.
    if (s == KV_ERR_NO_UNIT) return UNIT_PROBE_ABSENT;
  }
  return UNIT_PROBE_FAILED;
}
