// fotasim boot --board FILE: power the handset on once.
#include <sys/stat.h>

#include <cstdio>

#include "sim/core/sim_board_file.h"
#include "sim/fotasim/fotasim_board.h"
#include "sim/fotasim/fotasim_command.h"

FOTASIM_COMMAND(boot, "--board FILE: power the handset on once (a fresh board when FILE is missing)") {
  std::string board;
  if (!fotasim_option(args, "--board", &board) || board.empty()) {
    std::fprintf(stderr, "fotasim boot: --board FILE is required\n");
    return 2;
  }
  struct stat st;
  if (stat(board.c_str(), &st) != 0) {
    if (!fotasim_create_board(board)) {
      std::fprintf(stderr, "fotasim boot: cannot create board file %s\n", board.c_str());
      return 1;
    }
  } else if (SimBoardFile check; !check.open(board)) {
    std::fprintf(stderr, "fotasim boot: %s is not a board file\n", board.c_str());
    return 1;
  }
  const SimBootResult r = fotasim_boot(board);
  std::fputs(fotasim_boot_report(r).c_str(), stdout);
  return r.end == SimBootEnd::RESET ? 0 : 1;
}
