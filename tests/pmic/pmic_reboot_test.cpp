// The reboot paths around the real PMIC library, on the PMIC register model.
#include <gtest/gtest.h>

#include "board/platform/platform.h"
#include "sim/core/sim_boot.h"
#include "sim/pmic/pmic_model.h"
#include "tests/pmic/fresh_process.h"

namespace {

void entry_reboot() {
  platform_init();
  reboot_with_reason(0);
}

void entry_hard_reset() {
  platform_init();
  hard_reset();
}

SimBootResult run(void (*entry)(), const char* present, const char* poweron) {
  SimBootOptions options;
  options.entry = entry;
  options.config.values["pmic.present"] = present;
  options.config.values["pmic.poweron"] = poweron;
  return sim_run_inline(options);
}

TEST(PmicReboot, ResetControlBitsAroundTheResetPaths) {
  in_fresh_process([] {
    const SimBootResult r = run(entry_reboot, "1", "28:0x41");
    EXPECT_EQ(r.end, SimBootEnd::RESET);
    EXPECT_EQ(platform_ready, 1u);
    const PmicModel* m = pmic_model();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->reg(28), 0x49);
    EXPECT_EQ(m->reg(43) & 0x04, 0x04);
  });
  in_fresh_process([] {
    // Bits left set by the boot chain are cleared before a reset without reason.
    const SimBootResult r = run(entry_hard_reset, "1", "28:0x4D,43:0x05");
    EXPECT_EQ(r.end, SimBootEnd::RESET);
    const PmicModel* m = pmic_model();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->reg(28), 0x45);
    EXPECT_EQ(m->reg(43) & 0x04, 0);
  });
  in_fresh_process([] {
    // No PMIC on the bus: the platform is not ready and the reboot leaves the chip alone.
    const SimBootResult r = run(entry_reboot, "0", "");
    EXPECT_EQ(r.end, SimBootEnd::RESET);
    EXPECT_EQ(platform_ready, 0u);
    EXPECT_TRUE(pmic_model()->write_log().empty());
  });
}

}  // namespace
