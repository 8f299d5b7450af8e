// A seeded sequence of unit writes and deletes with commits, and the
// reference it is checked against: the values of the last acknowledged
// commit and those of the commit in flight.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using UnitMap = std::map<uint32_t, std::vector<uint8_t>>;

struct KvReference {
  UnitMap acked;    // as of the last commit that answered 1
  UnitMap current;  // what the next commit writes
  uint32_t commits = 0;
  uint32_t failures = 0;  // API calls that answered 0
  uint32_t moves = 0;     // writes that took a unit to another block
  uint32_t max_blocks = 0;  // blocks in use at the most
};

extern KvReference kv_reference;
constexpr uint32_t KV_WORKLOAD_OPS = 220;
// The unit ids the workload uses.
const std::vector<uint32_t>& kv_workload_ids();
// Runs the workload in the current boot (after kv_fixture_power_on), from
// an empty reference. Commits every few operations and at the end.
void kv_workload_run(uint32_t seed);
// Empty when every unit of the open store equals its value in `a` or in
// `b` (absent counts as a value); else what differs.
std::string kv_check_units(const UnitMap& a, const UnitMap& b);
