// A whole power-up of the simulated handset from the reset entry.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sim/core/sim_board_file.h"
#include "sim/core/sim_boot.h"
#include "startup/host_reset_entry.h"

namespace {

SimBootResult power_up(const std::string& name) {
  const std::string board = ::testing::TempDir() + name;
  EXPECT_TRUE(SimBoardFile::create(board, {}));
  SimBootOptions options;
  options.board_path = board;
  options.entry = fw_host_reset_entry;
  return sim_boot_once(options);
}

// This board has no unit store yet, so the update procedure stops on its
// fatal path (the store cannot be opened) and resets without a reason.
TEST(Boot, BannerIsTheFirstConsoleLineAndTheRunEndsOnTheFatalPathWithoutAUnitStore) {
  const SimBootResult r = power_up("boot_test.sim");
  ASSERT_EQ(r.end, SimBootEnd::RESET) << r.console;

  // Banner with the build date and time, then the engine version, first.
  const std::regex head(
      "Starting Image Update Agent \\([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\)\r\n"
      "Using Vandrel version 6,2,29,19\r\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.console, m, head, std::regex_constants::match_continuous)) << r.console;

  const std::string tail = "Update Agent done, got fatal error!\r\n\r\n";
  ASSERT_GE(r.console.size(), tail.size());
  EXPECT_EQ(r.console.substr(r.console.size() - tail.size()), tail);
  EXPECT_NE(r.console.find("Fatal error code:0x0080002e\r\n"), std::string::npos) << r.console;

  EXPECT_FALSE(r.restart_written);
  // The UART's three 100 ms waits and the fatal path's 20000 ms one, 33
  // ticks a nominal millisecond.
  EXPECT_GE(r.sim_ns, 20300ull * 33 * 31250);
}

TEST(Boot, RunsRepeatExactly) {
  const SimBootResult a = power_up("boot_a.sim");
  const SimBootResult b = power_up("boot_b.sim");
  EXPECT_EQ(a.console, b.console);
  EXPECT_EQ(a.sim_ns, b.sim_ns);
}

}  // namespace
