// fotasim boot --board FILE [--set KEY=VALUE]...: power the handset on once.
#include <sys/stat.h>

#include <cstdio>

#include "sim/fotasim/fotasim_board.h"
#include "sim/fotasim/fotasim_command.h"

// Returns 2 for wrong arguments, 1 when the board is unusable or the boot ends in anything but a
// reset, and 0 after a reset.
FOTASIM_COMMAND(boot, "--board FILE [--set MODEL.KEY=VALUE]...: power the handset on once (a fresh board"
                      " when FILE is missing); settings such as nand.cut_at=N are faults of this boot") {
  std::string board;
  if (!fotasim_check_args("boot", args, {{"--board", "--set"}, {}})) return 2;
  if (!fotasim_option(args, "--board", &board) || board.empty()) {
    std::fprintf(stderr, "fotasim boot: --board FILE is required\n");
    return 2;
  }
  SimBoardConfig config = fotasim_handset_config();
  if (!fotasim_apply_settings("boot", args, &config)) return 2;
  struct stat st;
  // A board is created only when stat fails; an existing file is kept, with the state earlier
  // boots left in it.
  if (stat(board.c_str(), &st) != 0 && !fotasim_create_board(board)) {
    std::fprintf(stderr, "fotasim boot: cannot create board file %s\n", board.c_str());
    return 1;
  }
  // Checked after creation, so a new board passes the same test as an old one before it is booted.
  if (const std::string problem = fotasim_board_problem(board); !problem.empty()) {
    std::fprintf(stderr, "fotasim boot: %s\n", problem.c_str());
    return 1;
  }
  const SimBootResult r = fotasim_boot(board, config);
  std::fputs(fotasim_boot_report(r).c_str(), stdout);
  return r.end == SimBootEnd::RESET ? 0 : 1;
}
