// Bring-up and the two reset paths against recording fakes of the PMIC,
// DAL, raw partitions and display GPIO, with the register writes in line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/platform/platform.h"
#include "sim/core/sim_boot.h"
#include "tests/platform/fake_board.h"

namespace {

using Events = std::vector<std::string>;

// Runs the entry inline, so the events it records in fake_board can be read here afterwards.
SimBootResult run(void (*entry)()) {
  SimBootOptions options;
  options.entry = entry;
  return sim_run_inline(options);
}

// The recorder has to be mapped before the reset call, because it catches the restart words and
// its reset register ends the boot.
void entry_reboot() {
  fake_board_map_reset_recorder();
  reboot_with_reason(0);
}

void entry_hard_reset() {
  fake_board_map_reset_recorder();
  hard_reset();
}

// The expected register writes, in the text form WriteRecorder produces. kReason is the word that
// goes with reason 0.
const std::string kMagic = "W 0xFFFE7F40=0xA4BC385F";
const std::string kReason = "W 0xFFFE7F44=0x77665501";
const std::string kReset = "W 0xB800000C=0x00000001";

// platform_ready is a global that outlives an inline run, so it is cleared on both sides of each
// test to keep one test's value out of the next.
class PlatformReset : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_board_reset();
    platform_ready = 0;
  }
  void TearDown() override { platform_ready = 0; }
};

// With platform_ready at 0, neither the PMIC calls nor the GPIO step may appear: only the two
// restart words and then the reset.
TEST_F(PlatformReset, RebootBeforeThePmicCameUpWritesTheRestartWordsAndResetsOnce) {
  const SimBootResult r = run(entry_reboot);
  EXPECT_EQ(r.end, SimBootEnd::RESET);
  EXPECT_EQ(fake_board.events, (Events{kMagic, kReason, kReset}));
}

// The order matters as much as the calls: PMIC control first, then the restart words, then the
// GPIO step, with the reset write last because nothing can follow it.
TEST_F(PlatformReset, RebootWithThePmicSetsBothResetControlBitsBeforeTheWords) {
  platform_ready = 1;
  const SimBootResult r = run(entry_reboot);
  EXPECT_EQ(r.end, SimBootEnd::RESET);
  EXPECT_EQ(fake_board.events, (Events{"pmic_stub_ok", "pmic_reset_ctl2_set(1)", "pmic_reset_ctl_set(1)", kMagic,
                                       kReason, "board_pre_reset_gpio", kReset}));
}

// Unlike a reboot, this path passes 0 to both reset control calls and makes its PMIC calls even
// when platform_ready is 0. The comparison is of the whole sequence, so a restart word anywhere in
// it would fail.
TEST_F(PlatformReset, HardResetClearsTheBitsWritesNoRestartWordsWhateverPlatformReady) {
  const Events expected{"pmic_stub_ok",    "pmic_reset_ctl2_set(0)", "pmic_reset_ctl_set(0)", "pmic_reset_hook",
                        "pmic_stub_ok", "board_pre_reset_gpio",   kReset};
  for (uint32_t ready : {0u, 1u}) {
    SCOPED_TRACE(ready);
    fake_board_reset();
    platform_ready = ready;
    const SimBootResult r = run(entry_hard_reset);
    EXPECT_EQ(r.end, SimBootEnd::RESET);
    EXPECT_EQ(fake_board.events, expected);
  }
}

TEST_F(PlatformReset, InitAddsTheDefaultPartitionsOnlyToAnEmptyTable) {
  EXPECT_EQ(platform_init(), 0);
  // The partitions must be in the table before the DAL and the PMIC are started.
  EXPECT_EQ(fake_board.events, (Events{"raw_partition_add(k7_boot)", "raw_partition_add(kv)", "dal_env_init(0)",
                                       "pmic_init"}));
  ASSERT_EQ(fake_board.partitions.size(), 2u);
  const RawPartition& boot = fake_board.partitions[0];
  const RawPartition& kv = fake_board.partitions[1];
  EXPECT_STREQ(boot.name, "k7_boot");
  EXPECT_EQ((std::vector<uint32_t>{boot.first_block, boot.block_count, boot.ecc_layout, boot.page_data_size}),
            (std::vector<uint32_t>{0, 1, 1, 2048}));
  EXPECT_STREQ(kv.name, "kv");
  EXPECT_EQ((std::vector<uint32_t>{kv.first_block, kv.block_count, kv.ecc_layout, kv.page_data_size}),
            (std::vector<uint32_t>{8, 8, 1, 2048}));

  // A table that already holds partitions is left alone.
  fake_board.events.clear();
  // The two partitions from the first call are still in the fake table, so raw_partition_count is
  // 2 and no defaults are added.
  EXPECT_EQ(platform_init(), 0);
  EXPECT_EQ(fake_board.events, (Events{"dal_env_init(0)", "pmic_init"}));
  EXPECT_EQ(fake_board.partitions.size(), 2u);
}

// platform_init hands the PMIC's result back unchanged, and only 0 makes the platform ready: a
// result of 12 is returned as 12 and leaves platform_ready at 0. This flag is what selects the
// longer reboot sequence tested above.
TEST_F(PlatformReset, PlatformReadyFollowsThePmicResult) {
  struct Case {
    int32_t pmic;
    uint32_t ready;
  };
  for (const Case c : {Case{0, 1}, Case{1, 0}, Case{12, 0}}) {
    SCOPED_TRACE(c.pmic);
    fake_board_reset();
    platform_ready = 0;
    fake_board.pmic_init_result = c.pmic;
    EXPECT_EQ(platform_init(), c.pmic);
    EXPECT_EQ(platform_ready, c.ready);
  }
}

}  // namespace
