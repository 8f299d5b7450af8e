// fotasim demo --out DIR: a fresh handset boots once; the console log and
// the report go to DIR as well as to the terminal.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "sim/fotasim/fotasim_board.h"
#include "sim/fotasim/fotasim_command.h"

namespace {

bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

FOTASIM_COMMAND(demo, "--out DIR: boot a fresh handset once, write its console log and report to DIR") {
  std::string out;
  if (!fotasim_option(args, "--out", &out) || out.empty()) {
    std::fprintf(stderr, "fotasim demo: --out DIR is required\n");
    return 2;
  }
  const std::string board = out + "/board.sim";
  if (!make_dirs(out) || !fotasim_create_board(board)) {
    std::fprintf(stderr, "fotasim demo: cannot set up %s\n", board.c_str());
    return 1;
  }
  const SimBootResult r = fotasim_boot(board);
  const std::string report = fotasim_boot_report(r);
  if (!write_file(out + "/console.log", r.console) || !write_file(out + "/report.txt", report)) {
    std::fprintf(stderr, "fotasim demo: cannot write to %s\n", out.c_str());
    return 1;
  }
  std::fputs(report.c_str(), stdout);
  std::printf("written: %s/console.log, %s/report.txt\n", out.c_str(), out.c_str());
  return r.end == SimBootEnd::RESET ? 0 : 1;
}
