// A simulated NAND chip on a fresh bus, with the driver brought up over it.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/core/sim_models.h"
#include "sim/nand/sim_nand.h"

// Installs a private chip of `record` with `blocks` blocks and runs
// nand_init; returns its result. The plan (if any) applies until the next call.
int32_t nand_fixture_start(uint32_t record, uint32_t blocks, const std::vector<uint32_t>& factory_bad = {},
                           const SimNandFaultPlan* plan = nullptr);
// Installs the model again over the same flash (a new boot), without nand_init.
void nand_fixture_reinstall(const SimNandFaultPlan* plan = nullptr);
SimNandFlash nand_fixture_flash();
// Empties the registry and adds the board's defaults, "k7_boot" and "kv".
void nand_fixture_default_partitions();
// Copies of the whole private flash, to start a case again cheaply.
std::vector<uint8_t> nand_fixture_save();
void nand_fixture_restore(const std::vector<uint8_t>& image);
