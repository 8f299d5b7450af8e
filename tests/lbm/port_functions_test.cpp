/*
 * Checks the port calls of an update engine against flash and RAM buffers held in memory. SetUp
 * gives each test a fresh PortContext with a target partition on blocks 20 to 29, a backup
 * partition on blocks 0 to 7, and a delta and an image in RAM. The tests call the VN_ functions
 * with that context and compare the returned code, the bytes moved and the flash operation count.
 * progress_draw and dp_locate_component are defined here and leave their arguments in globals that
 * the tests read back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agent/logical_block_manager.h"
#include "agent/port_functions.h"
#include "engine/installer/dp_locate.h"
#include "tests/lbm/fake_flash.h"
#include "tests/support/fake_raw_partitions.h"


namespace {
std::vector<uint32_t> g_drawn;
uint32_t g_locate_index;
}  // namespace

// Stays outside the unnamed namespace: it needs external linkage for the port's call to link to
// it.
int32_t progress_draw(uint32_t percent) {
  g_drawn.push_back(percent);
  return 0;
}

// Fills both outputs even when it answers an error, so only the return value tells a found index
// (0 or 1) from a missing one.
EngineError dp_locate_component(uint32_t index, uint32_t* out_offset, uint32_t* out_size, const uint32_t*,
                                uint32_t, uint8_t) {
  g_locate_index = index;
  *out_offset = 0x1234;
  *out_size = 99;
  return index < 2 ? 0 : ENGINE_ERR_NO_COMPONENT;
}

namespace {

constexpr uint32_t B = FakeFlash::kBlockSize;

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_flash.reset(40);
    fake_raw_partitions_clear();
    RawPartition backup{"image_backup", 0, 8, 0, 2048};
    raw_partition_add(&backup);
    target = {"boot", 20, 10, 1, 2048};
    lbm_state_reset();
    delta.assign(1000, 0);
    // 7 is odd, so the bytes repeat only every 256: a copy from a slightly wrong offset compares
    // unequal.
    for (size_t i = 0; i < delta.size(); i++) delta[i] = static_cast<uint8_t>(i * 7);
    image.assign(2 * B, 0x5A);
    ctx = {};
    ctx.partition = &target;
    // The context points into the vectors, so a test must not resize them after SetUp.
    ctx.delta = delta.data();
    ctx.delta_size = static_cast<uint32_t>(delta.size());
    ctx.image_ram = image.data();
    ctx.image_ram_size = static_cast<uint32_t>(image.size());
    ctx.blocks_needed = 3;
    g_drawn.clear();
  }
  RawPartition target;
  std::vector<uint8_t> delta, image;
  PortContext ctx;
};

TEST_F(PortTest, ReadsCopyInsideTheirRamCopiesAndRefuseRangesOutside) {
  uint8_t buf[64];
  EXPECT_EQ(VN_GetDelta(&ctx, buf, 10, 20), 0u);
  EXPECT_EQ(0, std::memcmp(buf, delta.data() + 10, 20));
  // 990 + 10 ends exactly at the 1000 bytes of the delta; one byte further is refused.
  EXPECT_EQ(VN_GetDelta(&ctx, buf, 990, 10), 0u);
  EXPECT_EQ(VN_GetDelta(&ctx, buf, 991, 10), PORT_ERR_ARGUMENT);
  EXPECT_EQ(VN_GetDelta(&ctx, buf, 0xFFFFFFF0u, 0x20), PORT_ERR_ARGUMENT);  // wraps in 32 bits
  EXPECT_EQ(VN_ReadImage(&ctx, buf, 2 * B - 64, 64), 0u);
  EXPECT_EQ(VN_ReadImage(&ctx, buf, 2 * B - 63, 64), PORT_ERR_ARGUMENT);
  EXPECT_EQ(VN_GetDelta(nullptr, buf, 0, 1), PORT_ERR_ARGUMENT);
  EXPECT_EQ(VN_ReadImage(&ctx, nullptr, 0, 1), PORT_ERR_ARGUMENT);
}

TEST_F(PortTest, BlockAddressesNameLogicalBlocksAndSlots) {
  std::vector<uint8_t> blk(B, 0x42);
  EXPECT_EQ(VN_WriteBlock(&ctx, 3 * B, blk.data()), 0u);
  // Offset 3 * B is logical block 3, and with nothing remapped yet that is block 20 + 3.
  EXPECT_EQ(0, std::memcmp(g_flash.block_ptr(23), blk.data(), B));
  const uint64_t ops = g_flash.ops;
  EXPECT_EQ(VN_WriteBlock(&ctx, B + 1, blk.data()), PORT_ERR_ARGUMENT);
  EXPECT_EQ(VN_WriteBackupBlock(&ctx, B + 1, blk.data()), PORT_ERR_ARGUMENT);
  EXPECT_EQ(g_flash.ops, ops);  // nothing written
  EXPECT_EQ(VN_WriteBackupBlock(&ctx, B, blk.data()), 0u);
  std::vector<uint8_t> back(B);
  EXPECT_EQ(VN_ReadBackupBlock(&ctx, back.data(), B, B), 0u);
  EXPECT_EQ(back, blk);
  // A piece inside a slot, as the engine reads kept data.
  uint8_t piece[100];
  EXPECT_EQ(VN_ReadBackupBlock(&ctx, piece, B + 4000, sizeof piece), 0u);
  EXPECT_EQ(0, std::memcmp(piece, blk.data() + 4000, sizeof piece));
  // With 3 blocks needed, slots 0 and 1 exist and slot 2 does not. A read that starts in slot 1
  // but runs 50 bytes past its end fails as well.
  EXPECT_EQ(VN_ReadBackupBlock(&ctx, back.data(), 2 * B, 16), PORT_ERR_BACKUP_READ);
  EXPECT_EQ(VN_ReadBackupBlock(&ctx, piece, 2 * B - 50, sizeof piece), PORT_ERR_BACKUP_READ);
  EXPECT_EQ(VN_WriteBackupBlock(&ctx, 2 * B, blk.data()), PORT_ERR_WRITE);
  // Block 20 and all the others of the target fail to program, so moving the data to another block
  // cannot help.
  g_flash.fail_program.insert(20);
  for (uint32_t b = 21; b < 30; b++) g_flash.fail_program.insert(b);
  EXPECT_EQ(VN_WriteBlock(&ctx, 0, blk.data()), PORT_ERR_WRITE);
}

TEST_F(PortTest, ProgressIsMappedByPass) {
  // Pass 1 fills the lower half of the bar and pass 2 the upper: 99 gives 99 / 2 = 49, then 50 +
  // 49 = 99. Pass 0 draws the percentage as it comes.
  struct Case {
    uint32_t pass, percent, drawn;
  } cases[] = {{1, 99, 49}, {2, 99, 99}, {0, 99, 99}, {1, 0, 0}, {2, 0, 50}, {2, 100, 100}};
  for (const auto& c : cases) {
    g_drawn.clear();
    ctx.pass = c.pass;
    EXPECT_EQ(VN_Progress(&ctx, c.percent), 0u);
    ASSERT_EQ(g_drawn.size(), 1u);
    EXPECT_EQ(g_drawn[0], c.drawn) << "pass " << c.pass << " percent " << c.percent;
  }
  g_drawn.clear();
  EXPECT_EQ(VN_Progress(nullptr, 50), 0u);
  EXPECT_TRUE(g_drawn.empty());
}

// The compiler refuses these formats in firmware code; the port must still
// answer them at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
TEST_F(PortTest, TraceChecksItsFormat) {
  EXPECT_EQ(VN_Trace(nullptr, "%d items", 3), 0u);
  EXPECT_EQ(VN_Trace(nullptr, "%s %x %X %u %l", "a", 1, 2, 3, 4), 0u);
  // A percent sign needs a known conversion letter behind it, so a trailing one and even the usual
  // %% are refused.
  EXPECT_EQ(VN_Trace(nullptr, "100%"), static_cast<EngineError>(-1));
  EXPECT_EQ(VN_Trace(nullptr, "%q"), static_cast<EngineError>(-1));
  EXPECT_EQ(VN_Trace(nullptr, "%%"), static_cast<EngineError>(-1));
  EXPECT_EQ(VN_Trace(nullptr, nullptr), PORT_ERR_ARGUMENT);
}
#pragma GCC diagnostic pop

TEST_F(PortTest, SmallCallsAndLocate) {
  EXPECT_EQ(VN_GetBlockSize(), 0x20000u);
  EXPECT_EQ(VN_ResetTimerA(), 0u);
  uint32_t off = 0, ids[1] = {0};
  EXPECT_EQ(VN_LocateComponent(nullptr, 1, &off, ids, 1, 1), 0u);
  EXPECT_EQ(off, 0x1234u);
  EXPECT_EQ(g_locate_index, 1u);
  EXPECT_EQ(VN_LocateComponent(&ctx, 5, &off, ids, 1, 1), ENGINE_ERR_NO_COMPONENT);
}

}  // namespace
