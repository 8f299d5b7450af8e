// The reset register and the restart words on their models, through the
// board file that survives each boot.
#include <gtest/gtest.h>

#include <string>

#include "board/platform/platform.h"
#include "sim/core/sim_board_file.h"
#include "sim/core/sim_boot.h"

namespace {

SimBootResult boot(const std::string& board, void (*entry)()) {
  SimBootOptions options;
  options.board_path = board;
  options.entry = entry;
  return sim_boot_once(options);
}

TEST(Restart, RebootLeavesTheWordsForTheBootChainAndHardResetLeavesNone) {
  const std::string board = ::testing::TempDir() + "restart_test.sim";
  ASSERT_TRUE(SimBoardFile::create(board, {}));

  SimBootResult r = boot(board, [] { reboot_with_reason(0); });
  EXPECT_EQ(r.end, SimBootEnd::RESET);
  EXPECT_TRUE(r.restart_written);
  EXPECT_EQ(r.restart_magic, 0xA4BC385Fu);
  EXPECT_EQ(r.restart_reason, 0x77665501u);

  // The next power-up starts with the words consumed; a hard reset writes none.
  r = boot(board, [] { hard_reset(); });
  EXPECT_EQ(r.end, SimBootEnd::RESET);
  EXPECT_FALSE(r.restart_written);
  EXPECT_EQ(r.restart_magic, 0u);
  EXPECT_EQ(r.restart_reason, 0u);

  // A boot that ends without reaching the reset register is no reset.
  r = boot(board, [] {});
  EXPECT_EQ(r.end, SimBootEnd::ENTRY_RETURNED);
}

}  // namespace
