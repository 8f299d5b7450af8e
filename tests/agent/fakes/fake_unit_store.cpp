// The unit store as a map: committed units live in world().units, writes go
// to a pending overlay until a commit (a power cut drops them), and any call
// can be made to fail by unit and call number.
#include <cstring>

#include "board/unitstore/boot_flags_record.h"
#include "board/unitstore/unit_store.h"
#include "tests/agent/agent_world.h"

namespace {

// Open, commit, close, read and write work with this flag, while a probe does not look at it, so a
// size can be asked for with the store closed.
bool g_open;
Units g_pending;
// Calls per unit id since the last reset. A read or write refused because the store is closed is
// not counted.
std::map<uint32_t, int> g_reads, g_writes, g_probes;

void reset() {
  g_open = false;
  g_pending.clear();
  g_reads.clear();
  g_writes.clear();
  g_probes.clear();
}
const FakeReset g_reset(reset);

// `plan` gives, per unit, the one call that fails, counted from 1: with fail_read[66666] = 1 the
// first read fails and the second goes through. The counter moves even when no failure is planned
// for the unit.
bool nth_fails(const std::map<uint32_t, int>& plan, std::map<uint32_t, int>& count, uint32_t id) {
  const int n = ++count[id];
  auto it = plan.find(id);
  return it != plan.end() && it->second == n;
}

// A pending write hides the committed unit, so a caller reads back its own data before the commit.
// The pointer leads into the map's own vector: use it before the next write, commit or close. An
// empty vector is present, not absent.
const std::vector<uint8_t>* lookup(uint32_t id) {
  auto p = g_pending.find(id);
  if (p != g_pending.end()) return &p->second;
  auto c = world().units.find(id);
  return c == world().units.end() ? nullptr : &c->second;
}

// Reads a whole unit into a buffer of `capacity` bytes; a larger unit is
// refused rather than cut.
int32_t read_whole(uint32_t id, void* buffer, uint32_t capacity) {
  const uint32_t size = unit_store_size(id);
  if (size == 0 || size > capacity) return 0;
  return unit_store_read(id, buffer, size);
}

}  // namespace

int32_t unit_store_open() {
  if (world().unit_faults.fail_open) return 0;
  g_open = true;
  return 1;
}

int32_t unit_store_close() {
  if (!g_open || world().unit_faults.fail_close) return 0;
  g_open = false;
  g_pending.clear();
  return 1;
}

int32_t unit_store_commit() {
  // A commit with nothing pending reports failure, so the second of two commits in a row returns
  // 0.
  if (!g_open || g_pending.empty()) return 0;
  for (auto& [id, bytes] : g_pending) world().units[id] = bytes;
  g_pending.clear();
  record_event("commit");
  persistent_op();
  return 1;
}

int32_t unit_store_write(uint32_t id, const void* data, uint32_t length) {
  if (!g_open) return 0;
  if (nth_fails(world().unit_faults.fail_write, g_writes, id)) {
    record_event("write-failed " + std::to_string(id));
    return 0;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  g_pending[id] = std::vector<uint8_t>(p, p + length);
  char text[64];
  std::snprintf(text, sizeof text, "write %u", id);
  if (length == 4) std::snprintf(text, sizeof text, "write %u=0x%08x", id, p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
  record_event(text);
  return 1;
}

int32_t unit_store_read(uint32_t id, void* buffer, uint32_t length) {
  if (!g_open) return 0;
  if (nth_fails(world().unit_faults.fail_read, g_reads, id)) return 0;
  const auto* bytes = lookup(id);
  // The length must match exactly: asking 16 bytes of a 4-byte unit fails and leaves the buffer
  // untouched.
  if (!bytes || bytes->size() != length) return 0;
  std::memcpy(buffer, bytes->data(), length);
  return 1;
}

// Absent and failed both leave a size of 0; the return value alone tells them apart, and
// unit_store_size() drops it.
UnitProbe unit_store_probe(uint32_t id, uint32_t* size) {
  *size = 0;
  if (nth_fails(world().unit_faults.fail_probe, g_probes, id)) return UNIT_PROBE_FAILED;
  const auto* bytes = lookup(id);
  if (!bytes) return UNIT_PROBE_ABSENT;
  *size = static_cast<uint32_t>(bytes->size());
  return UNIT_PROBE_PRESENT;
}

uint32_t unit_store_size(uint32_t id) {
  uint32_t size = 0;
  unit_store_probe(id, &size);
  return size;
}

int32_t unit_store_write_update_status(uint32_t word) {
  // The call counts as a probe of the unit, so it uses up a probe failure planned for that call
  // number.
  unit_store_size(UNIT_UPDATE_STATUS);
  uint8_t b[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  // The commit takes along whatever else is pending, not just this unit.
  return unit_store_write(UNIT_UPDATE_STATUS, b, 4) && unit_store_commit();
}

int32_t unit_store_read_update_status(uint32_t* word) {
  uint8_t b[4] = {};
  if (!read_whole(UNIT_UPDATE_STATUS, b, 4)) return 0;
  *word = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
  return 1;
}

int32_t unit_store_write_boot_flags(const BootFlagsRecord* record) {
  unit_store_size(UNIT_BOOT_FLAGS);
  uint8_t b[16];
  const uint32_t w[4] = {record->flags, record->word1, record->word2, record->word3};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) b[i * 4 + k] = uint8_t(w[i] >> (8 * k));
  return unit_store_write(UNIT_BOOT_FLAGS, b, 16) && unit_store_commit();
}

int32_t unit_store_read_boot_flags(BootFlagsRecord* record) {
  if (unit_store_size(UNIT_BOOT_FLAGS) == 0) return 0;
  *record = {0, 5, 3, 8};
  // The same defaults as little-endian bytes. A unit shorter than 16 bytes overwrites just its own
  // part: with 4 bytes stored, the first word comes from the unit and the others stay 5, 3 and 8.
  uint8_t b[16] = {0, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0};
  if (!read_whole(UNIT_BOOT_FLAGS, b, 16)) return 0;
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = b[i * 4] | b[i * 4 + 1] << 8 | b[i * 4 + 2] << 16 | uint32_t(b[i * 4 + 3]) << 24;
  *record = {w[0], w[1], w[2], w[3]};
  return 1;
}

// A text of at most 64 bytes that holds its NUL; a shorter one is ended.
int32_t read_text(uint32_t id, char* text) {
  // read_whole() probes once more, so each text costs two probes and one read in the failure plan.
  const uint32_t size = unit_store_size(id);
  if (!read_whole(id, text, 64)) return 0;
  if (size < 64) text[size] = 0;
  return std::memchr(text, 0, 64) != nullptr;
}

int32_t unit_store_read_versions(char* software, char* customization) {
  return read_text(UNIT_SW_VERSION, software) && read_text(UNIT_QSD_VERSION, customization);
}

int32_t unit_store_read_update_cancel(uint32_t* word) {
  uint8_t b[4] = {};
  if (!read_whole(UNIT_UPDATE_CANCEL, b, 4)) return 0;
  *word = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
  return 1;
}

int32_t unit_store_read_partition_table(void* buffer, uint32_t length) {
  return unit_store_read(UNIT_PARTITION_TABLE, buffer, length);
}
int32_t unit_store_write_partition_table(const void* data, uint32_t length) {
  return unit_store_write(UNIT_PARTITION_TABLE, data, length);
}
uint32_t unit_store_partition_table_size() { return unit_store_size(UNIT_PARTITION_TABLE); }
