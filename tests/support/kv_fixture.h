// A handset's "kv" on the simulated NAND, for unit store tests: boots (the
// store's RAM state starts from zero, the flash stays), block images built
// independently of the store, and a format helper.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board/nand/raw_partition.h"
#include "sim/nand/sim_nand.h"

constexpr uint32_t KV_TEST_FIRST = 8;   // default "kv": blocks 8..15
constexpr uint32_t KV_TEST_BLOCKS = 8;

// Fresh chip (record 1, 24 blocks), default partitions, driver up.
void kv_fixture_new_chip(const std::vector<uint32_t>& factory_bad = {});
// A new boot over the same flash: model, driver, registry and store state
// start again. The plan applies to this boot.
void kv_fixture_boot(const SimNandFaultPlan* plan = nullptr);
// The RAM side of a boot only (inside sim_run_inline, whose boot installed
// the model already).
void kv_fixture_power_on();
// Configures the store on "kv" and formats area 2 with `type`; 0 on success.
int32_t kv_fixture_format(uint8_t type = 2);

struct KvTestUnit {
  uint32_t id;
  std::vector<uint8_t> data;
};
// A block image: header, units, 0xFF to the used size; checksum computed
// with zlib. used_code 255 for a whole block (type 1).
std::vector<uint8_t> kv_build_block(uint8_t type, uint8_t sequence, uint8_t area, uint8_t used_code,
                                    const std::vector<KvTestUnit>& units);
// Programs an image into kv block `index` (erased first) through the driver.
void kv_put_block(uint32_t index, const std::vector<uint8_t>& image);
// The units of the open store, by id (through the cursor-free API).
std::map<uint32_t, std::vector<uint8_t>> kv_read_all(const std::vector<uint32_t>& ids);
std::vector<uint8_t> kv_bytes(size_t n, uint32_t seed);
