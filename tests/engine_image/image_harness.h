// Runs the image core over the engine test port: the partition holds the
// old image; two backup buffers, at {0, B} when a sector is one block.
#pragma once
#include <stdint.h>

#include <functional>
#include <vector>

#include "engine/engine_error.h"
#include "tests/engine_support/test_port.h"

namespace image_test {

constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kBackupBlocks = 8;

struct Target {
  std::vector<uint8_t> flash;   // the partition
  std::vector<uint8_t> backup;  // the two backup buffers (kBackupBlocks blocks)
};

// A partition of `blocks` blocks holding `image` (0xFF behind it).
Target target_with(const std::vector<uint8_t>& image, uint32_t blocks, uint32_t block = kBlock);

// Engine RAM that run_engine lends (the agent's 8 MiB unless a test says).
extern uint32_t g_engine_ram;
// Backup buffers run_engine lends (2 unless a test says; at most
// kBackupBlocks blocks in all).
extern uint32_t g_backup_buffers;

struct RunResult {
  EngineError result;
  size_t target_writes, backup_writes;
};

// One update_image call with Op `op` on the target (left as the run leaves it).
RunResult run_engine(const std::vector<uint8_t>& delta, Target& t, uint32_t op,
                     engine_test::ReadModel model = engine_test::ReadModel::kSeesWrites, uint32_t block = kBlock,
                     uint32_t installer_flags = 0, const uint32_t* resume = nullptr,
                     const std::function<void()>& arm = nullptr);

// The port set up for one update_image call as run_engine sets it up, the
// backup buffers `backup_blocks` blocks (fault not armed, no call made).
void prepare_run(const std::vector<uint8_t>& delta, const Target& t, uint32_t op, engine_test::ReadModel model,
                 uint32_t block, uint32_t backup_blocks, uint32_t installer_flags = 0);

// The OP_RUN_SAVED call that follows an OP_SCOUT_SAVE run_engine call on
// the same target: the port and its engine RAM are kept as that call left
// them (calls and traces start afresh; kSnapshot takes a new snapshot).
RunResult run_engine_saved(const std::vector<uint8_t>& delta, Target& t,
                           engine_test::ReadModel model = engine_test::ReadModel::kSeesWrites,
                           uint32_t block = kBlock, const std::function<void()>& arm = nullptr);

bool image_equals(const Target& t, const std::vector<uint8_t>& image);

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

}  // namespace image_test
