/*
 * Rebuilds the simulated board around a private flash, either with a new chip or over the existing
 * contents, and copies that flash out and back. Reinstalling leaves the driver's globals alone;
 * only nand_fixture_start clears them and runs nand_init.
 */
#include "tests/support/nand_fixture.h"

#include <cstring>

#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_clock.h"
#include "sim/core/sim_memory.h"

namespace {
// Static copy of the plan, because the model is given its address and the caller's own may be gone
// by then.
SimNandFaultPlan g_plan;
}

void nand_fixture_reinstall(const SimNandFaultPlan* plan) {
  g_plan = plan ? *plan : SimNandFaultPlan{};
  sim_nand_set_plan(&g_plan);
  sim_bus_reset();
  sim_clock_reset();
  sim_memory_init();
  SimBoardConfig config;
  SimBoardContext ctx{nullptr, &config};
  sim_install_models(ctx);
}

int32_t nand_fixture_start(uint32_t record, uint32_t blocks, const std::vector<uint32_t>& factory_bad,
                           const SimNandFaultPlan* plan) {
  sim_nand_attach_private(record, blocks, factory_bad);
  nand_fixture_reinstall(plan);
  nand_device = NandDevice{};
  nand_geometry = NandGeometry{};
  return nand_init();
}

SimNandFlash nand_fixture_flash() { return SimNandFlash::private_backing(); }

std::vector<uint8_t> nand_fixture_save() {
  const SimNandFlash f = nand_fixture_flash();
  const uint64_t size = sim_nand_region_size(f.chip().record, f.blocks());
  return std::vector<uint8_t>(f.base_, f.base_ + size);
}

// The length isn't checked, so the image must come from a save of a chip with the same record and
// block count.
void nand_fixture_restore(const std::vector<uint8_t>& image) {
  std::memcpy(nand_fixture_flash().base_, image.data(), image.size());
}

void nand_fixture_default_partitions() {
  *raw_partition_table() = RawPartitionTable{};
  const RawPartition defaults[] = {{"k7_boot", 0, 1, ECC_LAYOUT_BOOT, 2048}, {"kv", 8, 8, ECC_LAYOUT_BOOT, 2048}};
  for (const RawPartition& r : defaults) raw_partition_add(&r);
}
