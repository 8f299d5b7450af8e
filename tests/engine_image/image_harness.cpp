/*
 * Lends update_image an in-memory flash and hands back what the call left there. A run copies the
 * Target's flash and backup into the one shared TestPort, sets the engine's globals, arms an
 * optional fault, makes the call and copies both buffers out again, so a Target carries its state
 * from run to run. Port and globals outlive the call, and the saved run relies on that.
 */
#include "tests/engine_image/image_harness.h"

#include <algorithm>
#include <random>

#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/port_layer.h"

namespace image_test {

uint32_t g_engine_ram = 0x800000;
uint32_t g_backup_buffers = 2;

namespace {

// update_image over the port as set up, with two backup buffers of up to
// four blocks each, block after block; the target takes the port's bytes.
RunResult call_engine(Target& t, uint32_t op, uint32_t block, const uint32_t* resume) {
  engine_test::TestPort& p = engine_test::port();
  uint32_t bck[kBackupBlocks];
  for (uint32_t i = 0; i < kBackupBlocks; i++) bck[i] = i * block;
  const uint32_t zeros[3] = {0, 0, 0};
  const EngineError r = update_image(&p, 0, static_cast<uint32_t>(t.flash.size()), p.ram_start, p.ram_size, 0, 0,
                                     bck, g_backup_buffers, op, 12, resume ? resume : zeros);
  t.flash = p.flash;
  t.backup = p.backup;
  return RunResult{r, p.count("VN_WriteBlock"), p.count("VN_WriteBackupBlock")};
}

}  // namespace

Target target_with(const std::vector<uint8_t>& image, uint32_t blocks, uint32_t block) {
  Target t;
  // The image must fit into the partition, as the copy below has no bound of its own: 8 blocks of
  // 0x1000 hold at most 0x8000 bytes.
  t.flash.assign(static_cast<size_t>(blocks) * block, 0xFF);
  std::copy(image.begin(), image.end(), t.flash.begin());
  t.backup.assign(kBackupBlocks * block, 0xFF);
  return t;
}

void prepare_run(const std::vector<uint8_t>& delta, const Target& t, uint32_t op, engine_test::ReadModel model,
                 uint32_t block, uint32_t backup_blocks, uint32_t installer_flags) {
  engine_test::TestPort& p = engine_test::port();
  p.delta = delta;
  p.flash = t.flash;
  p.backup = t.backup;
  p.block_size = block;
  p.backup_count = backup_blocks;
  p.model = model;
  engine_test::reset_port(g_engine_ram);
  PortUserData = &p;
  PortVariant = PORT_VARIANT_SERVED;
  DeltaBaseOffset = 0;
  EngineModeFlags = op == OP_DRY_RUN ? MODE_NO_FLASH_WRITES : 0;
  wdxG.flags = installer_flags;
  engine_test::begin_run();
}

RunResult run_engine(const std::vector<uint8_t>& delta, Target& t, uint32_t op, engine_test::ReadModel model,
                     uint32_t block, uint32_t installer_flags, const uint32_t* resume,
                     const std::function<void()>& arm) {
  prepare_run(delta, t, op, model, block, kBackupBlocks, installer_flags);
  if (arm) arm();
  return call_engine(t, op, block, resume);
}

RunResult run_engine_saved(const std::vector<uint8_t>& delta, Target& t, engine_test::ReadModel model,
                           uint32_t block, const std::function<void()>& arm) {
  // Without reset_port the engine RAM, block size and installer flags stay as the earlier run set
  // them, so block must be the same as in that run.
  engine_test::TestPort& p = engine_test::port();
  p.delta = delta;
  p.flash = t.flash;
  p.backup = t.backup;
  p.model = model;
  // Has to follow the flash assignment, or the snapshot would show the flash of the earlier call.
  p.snapshot = p.flash;
  p.calls.clear();
  p.traces.clear();
  p.progress.clear();
  // Drops a fault left from the earlier call; arm runs after this, or its own fault would be lost.
  p.fault = nullptr;
  EngineModeFlags = 0;
  if (arm) arm();
  return call_engine(t, OP_RUN_SAVED, block, nullptr);
}

bool image_equals(const Target& t, const std::vector<uint8_t>& image) {
  // Bytes behind the image are not compared; the size test keeps std::equal inside the flash.
  return t.flash.size() >= image.size() && std::equal(image.begin(), image.end(), t.flash.begin());
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

}  // namespace image_test
