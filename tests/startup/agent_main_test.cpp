// agent_main's order, against recording fakes of every module it drives:
// console lines, bring-up calls and register writes land in one event list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent_main.h"
#include "board/display/display.h"
#include "board/nand/nand_driver.h"
#include "agent/update_procedure.h"
#include "board/platform/platform.h"
#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_clock.h"
#include "tests/platform/fake_board.h"

namespace {

// Answer that nand_present gives; run() sets it before each simulated boot.
int32_t g_nand_present = 1;
// Virtual time at which the newline of the "done" line arrived. run() subtracts it from the time
// at reset to measure the final wait.
uint64_t g_done_line_ns;

void event(const std::string& e) { fake_board.events.push_back(e); }

// Port 2 of the UART: every line sent becomes one "console: ..." event.
class ConsoleRecorder : public SimDevice {
 public:
  uint32_t read(uint32_t offset, unsigned) override { return offset == 0x08 ? 0x04 : 0; }
  void write(uint32_t offset, uint32_t value, unsigned) override {
    if (offset != 0x0C) return;
    line_ += static_cast<char>(value);
    // A line becomes an event only at its newline, so the text keeps its "\r\n" and the expected
    // lists below spell it out.
    if (line_.back() != '\n') return;
    if (line_.rfind("Image Update Agent done", 0) == 0) g_done_line_ns = sim_now_ns();
    event("console: " + line_);
    line_.clear();
  }

 private:
  std::string line_;
};

// Runs as the boot's entry inside sim_run_inline. Both recorders are mapped before agent_main
// starts, because anything it prints or writes earlier would be absent from the event list.
void entry() {
  sim_bus_map(0xACC00000, 0x1000, std::make_unique<ConsoleRecorder>(), "console recorder");
  fake_board_map_reset_recorder();
  agent_main();
}

}  // namespace

int32_t nand_present() {
  event("nand_present");
  return g_nand_present;
}
// Reports failure, yet the expected lists continue with run_update, so agent_main has to carry on
// after a failed driver start.
int32_t nand_init() {
  event("nand_init");
  return -1;
}
void run_update() { event("run_update"); }
int32_t display_set_backlight(uint32_t level) {
  event("display_set_backlight(" + std::to_string(level) + ")");
  return 0;
}
int32_t display_off() {
  event("display_off");
  return 0;
}

namespace {

using Events = std::vector<std::string>;

// Boots once with the given answers and returns the recorded events. For `pmic`, 0 means that
// pmic_init succeeds. The fakes are reset first, so no events carry over from an earlier test.
Events run(int32_t nand, int32_t pmic) {
  fake_board_reset();
  platform_ready = 0;  // in-process runs share the firmware's globals
  fake_board.pmic_init_result = pmic;
  g_nand_present = nand;
  SimBootOptions options;
  options.entry = entry;
  const SimBootResult r = sim_run_inline(options);
  EXPECT_EQ(r.end, SimBootEnd::RESET);
  // The 3000 ms wait sits between the last line and the reset.
  EXPECT_GE(r.sim_ns - g_done_line_ns, 3000ull * 33 * 31250);
  // With 33 ticks of 31250 ns to a nominal millisecond, the wait must last at least 3,093,750,000
  // ns and less than 3,094,781,250 ns, a window one nominal millisecond wide.
  EXPECT_LT(r.sim_ns - g_done_line_ns, 3001ull * 33 * 31250);
  Events e = fake_board.events;
  // The banner's date and time vary by build.
  if (!e.empty() && e[0].rfind("console: Starting Image Update Agent (", 0) == 0 && e[0].size() > 60)
    e[0] = "console: Starting Image Update Agent (<date> <time>)\r\n";
  return e;
}

const Events kHead{"console: Starting Image Update Agent (<date> <time>)\r\n",
                   "console: Using Vandrel version 6,2,29,19\r\n", "nand_present"};
const Events kBringUp{"raw_partition_add(k7_boot)", "raw_partition_add(kv)", "dal_env_init(0)", "pmic_init",
                      "nand_init"};
const Events kShutdown{"run_update", "display_set_backlight(0)", "display_off",
                       "console: Image Update Agent done, Rebooting...\r\n", "console: \r\n"};
// The two reboot lists share the same three register writes in the same order. With the PMIC up,
// three PMIC calls come before them and the GPIO step falls just ahead of the last write.
const Events kRebootWithoutPmic{"W 0xFFFE7F40=0xA4BC385F", "W 0xFFFE7F44=0x77665501", "W 0xB800000C=0x00000001"};
const Events kRebootWithPmic{"pmic_stub_ok",           "pmic_reset_ctl2_set(1)", "pmic_reset_ctl_set(1)",
                             "W 0xFFFE7F40=0xA4BC385F", "W 0xFFFE7F44=0x77665501", "board_pre_reset_gpio",
                             "W 0xB800000C=0x00000001"};

Events concat(std::initializer_list<Events> parts) {
  Events all;
  for (const Events& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(AgentMain, RunsInOrderAndRebootsThroughThePmicWhenItCameUp) {
  EXPECT_EQ(run(1, 0), concat({kHead, kBringUp, kShutdown, kRebootWithPmic}));
}

TEST(AgentMain, ABoardThatDidNotComeUpChangesNothingButTheReboot) {
  EXPECT_EQ(run(1, 1), concat({kHead, kBringUp, kShutdown, kRebootWithoutPmic}));
}

// The PMIC would answer 0 here, but pmic_init is never reached, so the reboot must still take the
// path without it.
TEST(AgentMain, NoBringUpWhenNoFlashAnswers) {
  EXPECT_EQ(run(0, 0), concat({kHead, kShutdown, kRebootWithoutPmic}));
}

}  // namespace
