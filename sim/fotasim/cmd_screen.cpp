// fotasim screen --out DIR [--board FILE] [--every N] [--preview]
// Boots the handset once (a fresh board in DIR unless --board names one)
// with the panel captured: every N-th complete frame as DIR/frame_NNNNN.png,
// the latest as DIR/last.png, and a line per frame on the terminal.
// --preview draws the progress screen and the error screen straight from
// the firmware's screen routines: DIR/progress.png and DIR/error.png.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "agent/progress_display.h"
#include "board/display/progress_screen.h"
#include "board/platform/platform.h"
#include "sim/core/sim_boot.h"
#include "sim/fotasim/fotasim_board.h"
#include "sim/fotasim/fotasim_command.h"
#include "sim/panel/panel_model.h"
#include "sim/panel/panel_png.h"
#include "startup/host_reset_entry.h"

namespace {

std::string g_out;

bool save(const std::string& name) {
  const bool ok = sim_panel() != nullptr && panel_save_png(*sim_panel(), g_out + "/" + name);
  std::printf("%s %s/%s\n", ok ? "written:" : "not written:", g_out.c_str(), name.c_str());
  return ok;
}

// The update-family screen half way, then the fatal path's screen.
void preview_entry() {
  platform_init();
  if (ui_init(1, UI_MODE_BAR, 0.5, 1, 2) == 0) save("progress.png");
  if (progress_error_screen() == 0) save("error.png");
  std::fflush(stdout);
}

}  // namespace

FOTASIM_COMMAND(screen, "--out DIR [--board FILE] [--every N] [--preview]: capture the panel as PNG") {
  std::string every = "1", board;
  if (!fotasim_check_args("screen", args, {{"--out", "--board", "--every"}, {"--preview"}})) return 2;
  if (!fotasim_option(args, "--out", &g_out) || g_out.empty()) {
    std::fprintf(stderr, "fotasim screen: --out DIR is required\n");
    return 2;
  }
  uint32_t frames = 0;
  if (fotasim_option(args, "--every", &every) && (!fotasim_parse_count(every, &frames) || frames == 0)) {
    std::fprintf(stderr, "fotasim screen: bad --every '%s' (a count of frames, 1 or more)\n", every.c_str());
    return 2;
  }
  std::string ignored;
  const bool preview = fotasim_option(args, "--preview", &ignored);
  if (preview && fotasim_option(args, "--board", &board)) {
    std::fprintf(stderr, "fotasim screen: --preview boots no board\n");
    return 2;
  }
  if (!fotasim_make_dirs(g_out)) {
    std::fprintf(stderr, "fotasim screen: cannot make %s\n", g_out.c_str());
    return 1;
  }
  // The preview draws straight from the screen routines: no board at all.
  if (!preview && (!fotasim_option(args, "--board", &board) || board.empty())) {
    board = g_out;
    board += "/board.sim";
    if (!fotasim_create_board(board)) {
      std::fprintf(stderr, "fotasim screen: cannot create %s\n", board.c_str());
      return 1;
    }
  }
  if (const std::string problem = preview ? "" : fotasim_board_problem(board); !problem.empty()) {
    std::fprintf(stderr, "fotasim screen: %s\n", problem.c_str());
    return 1;
  }
  SimBootOptions options;
  options.board_path = board;
  options.entry = preview ? preview_entry : fw_host_reset_entry;
  if (!preview) {
    const std::string on(1, '1');
    options.config.values.insert_or_assign("panel.png_dir", g_out);
    options.config.values.insert_or_assign("panel.png_every", every);
    options.config.values.insert_or_assign("panel.progress", on);
  }
  const SimBootResult r = sim_boot_once(options);
  if (!preview) std::fputs(fotasim_boot_report(r).c_str(), stdout);
  if (preview) return r.end == SimBootEnd::ENTRY_RETURNED ? 0 : 1;
  return r.end == SimBootEnd::RESET ? 0 : 1;
}
