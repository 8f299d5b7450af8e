// A unit store as a map of units, for the progress display's tests.
#include "tests/display/fake_unit_store.h"

#include <cstring>
#include <map>
#include <vector>

#include "board/unitstore/unit_store.h"

namespace {
std::map<uint32_t, std::vector<uint8_t>> g_units;
bool g_failing;
}  // namespace

void fake_unit_store_fail(bool failing) { g_failing = failing; }

// Replaces the whole unit, so a shorter write also shortens what can be read back. Answers 1 for
// success and 0 for failure.
int32_t unit_store_write(uint32_t id, const void* data, uint32_t length) {
  if (g_failing) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  g_units[id].assign(p, p + length);
  return 1;
}

// A request shorter than the unit gets its first bytes; a longer one fails and leaves the buffer
// untouched.
int32_t unit_store_read(uint32_t id, void* buffer, uint32_t length) {
  auto it = g_units.find(id);
  if (g_failing || it == g_units.end() || it->second.size() < length) return 0;
  std::memcpy(buffer, it->second.data(), length);
  return 1;
}

// Stores the word low byte first: 0x123F0 becomes F0 23 01 00, which the read below puts together
// again.
int32_t unit_store_write_update_status(uint32_t word) {
  uint8_t b[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  return unit_store_write(UNIT_UPDATE_STATUS, b, 4);
}

int32_t unit_store_read_update_status(uint32_t* word) {
  uint8_t b[4];
  if (!unit_store_read(UNIT_UPDATE_STATUS, b, 4)) return 0;
  *word = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  return 1;
}
