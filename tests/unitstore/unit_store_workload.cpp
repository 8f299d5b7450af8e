/*
 * Runs a reproducible mix of writes, deletes and commits against the open store and mirrors each
 * step in the global kv_reference. The run moves current along with each operation and copies it
 * to acked once a commit succeeds, so a run cut short inside a commit leaves both candidate states
 * behind. kv_check_units then compares what the store returns with two such maps.
 */
#include "tests/unitstore/unit_store_workload.h"

#include <sstream>

#include "board/unitstore/unit_store.h"
#include "board/unitstore/kv_internal.h"
#include "board/unitstore/unit_store_core.h"
#include "tests/support/kv_fixture.h"

KvReference kv_reference;

namespace {
const UnitStoreBlockNode* block_of(uint32_t id) {
  UnitStoreBlockNode* b = nullptr;
  kv_find_unit(id, nullptr, &b);
  return b;
}

uint32_t blocks_in_use() {
  uint32_t n = 0;
  for (UnitStoreBlockNode* b = kv_list_first(unit_store.in_use); b; b = kv_list_next(unit_store.in_use, b)) n++;
  return n;
}
}  // namespace

const std::vector<uint32_t>& kv_workload_ids() {
  static const std::vector<uint32_t> ids = {2202, 2205, 2227, 2301, 2401, 2402, 32401, 66666,
                                            1,    2,    3,    4,    5,    6,    7,    8};
  return ids;
}

void kv_workload_run(uint32_t seed) {
  kv_reference = KvReference{};
  if (!unit_store_open()) {
    kv_reference.failures++;
    return;
  }
  // Xorshift state: zero would stay zero for good, and the + 1 makes seed 0 start from 1.
  uint32_t s = seed * 2654435761u + 1;
  auto rnd = [&s] {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return s;
  };
  const auto& ids = kv_workload_ids();
  for (uint32_t i = 0; i < KV_WORKLOAD_OPS; i++) {
    const uint32_t id = ids[rnd() % ids.size()];
    // Only a unit held in current is deleted, so a failing kv_delete counts as a failure; an id
    // not held is written instead.
    if (rnd() % 5 == 0 && kv_reference.current.count(id)) {
      if (kv_delete(id) != KV_OK) kv_reference.failures++;
      unit_store_session.dirty = 1;
      kv_reference.current.erase(id);
    } else {
      const uint32_t pick = rnd() % 10;
      // Three in ten sizes are 0 to 63 bytes, three are 64 to 4063 and four are 8000 to 39999.
      const uint32_t size = pick < 3 ? rnd() % 64 : pick < 6 ? 64 + rnd() % 4000 : 8000 + rnd() % 32000;
      const std::vector<uint8_t> v = kv_bytes(size, rnd());
      const UnitStoreBlockNode* before = block_of(id);
      if (!unit_store_write(id, v.data(), size)) kv_reference.failures++;
      // A unit that had no block before the write is new, not moved.
      if (before != nullptr && block_of(id) != before) kv_reference.moves++;
      if (blocks_in_use() > kv_reference.max_blocks) kv_reference.max_blocks = blocks_in_use();
      kv_reference.current[id] = v;
    }
    // The last operation commits too, so after a run without failures acked equals current.
    if (rnd() % 5 == 0 || i + 1 == KV_WORKLOAD_OPS) {
      if (unit_store_commit()) {
        kv_reference.acked = kv_reference.current;
        kv_reference.commits++;
      } else {
        kv_reference.failures++;
      }
    }
  }
}

std::string kv_check_units(const UnitMap& a, const UnitMap& b) {
  std::ostringstream out;
  for (uint32_t id : kv_workload_ids()) {
    uint32_t size = 0;
    const UnitProbe p = unit_store_probe(id, &size);
    if (p == UNIT_PROBE_FAILED) {
      out << "unit " << id << ": store failed; ";
      continue;
    }
    bool present = p == UNIT_PROBE_PRESENT;
    std::vector<uint8_t> v(size);
    if (present && !unit_store_read(id, v.data(), size)) {
      out << "unit " << id << ": read failed; ";
      continue;
    }
    auto matches = [&](const UnitMap& m) {
      auto it = m.find(id);
      return present ? it != m.end() && it->second == v : it == m.end();
    };
    // Units are judged one at a time, so some may match a while others match b.
    if (!matches(a) && !matches(b))
      out << "unit " << id << ": " << (present ? "size " + std::to_string(size) : std::string("absent"))
          << " is neither value; ";
  }
  return out.str();
}
