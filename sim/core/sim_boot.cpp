/*
 * Runs one simulated power-up, in a forked child or in the calling process, and returns what it
 * did. Both ways set g_shared to a boot record, reset bus, clock and RAM, install the models and
 * call the entry routine. Console bytes and report lines gather in the record during the boot, its
 * end and time last. A forked boot finishes by exiting its process, an inline one by jumping back
 * to its caller.
 */
#include "sim/core/sim_boot.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "sim/core/sim_board_file.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_clock.h"
#include "sim/core/sim_memory.h"

namespace {

constexpr size_t kConsoleMax = 8u << 20;
constexpr size_t kReportMax = 1u << 20;

// Shared between the harness and the boot's child.
struct BootShared {
  uint32_t end;
  uint64_t sim_ns;
  uint64_t console_len;
  uint64_t report_len;
  char console[kConsoleMax];
  char report[kReportMax];
};

BootShared* g_shared;        // the current boot's record
bool g_in_child;
bool g_inline;
bool g_detached;  // a copy made by sim_boot_fork_detached
std::jmp_buf g_inline_jump;
const SimBoardConfig* g_config;
SimBoardFile g_board;
uint64_t g_time_limit_ns;

// Opens the board file anew after the boot, so the words are found even when the child crashed. An
// empty path or a failed open leaves the defaults.
void fill_restart_words(SimBootResult& r, const std::string& path) {
  if (path.empty()) return;
  SimBoardFile board;
  if (!board.open(path)) return;
  r.restart_written = board.header()->restart_written != 0;
  r.restart_magic = board.header()->restart_magic;
  r.restart_reason = board.header()->restart_reason;
}

// Called once when the boot ends, however it ends; models register them at
// install to report what the boot did.
std::vector<void (*)()> g_end_hooks;

void run_end_hooks() {
  std::vector<void (*)()> hooks;
  // Emptying the list first means a hook that itself ends the boot cannot start the hooks again.
  hooks.swap(g_end_hooks);
  for (auto h : hooks) h();
}

// sim_memory_init registers its windows on the bus, so the bus reset must come before it; the
// models come last, when bus, RAM and board are ready. g_config points into `options`, which must
// outlive the boot.
void start_boot(const SimBootOptions& options) {
  g_end_hooks.clear();
  sim_bus_reset();
  sim_clock_reset();
  sim_memory_init();
  g_config = &options.config;
  g_time_limit_ns = options.time_limit_ns;
  SimBoardContext ctx{nullptr, &options.config};
  if (!options.board_path.empty()) {
    if (!g_board.open(options.board_path)) sim_fail("cannot open board file %s", options.board_path.c_str());
    g_board.header()->boots++;
    sim_set_current_board(&g_board);
    ctx.board = &g_board;
  }
  sim_install_models(ctx);
}

SimBootResult collect(const BootShared& s) {
  SimBootResult r;
  r.end = static_cast<SimBootEnd>(s.end);
  r.sim_ns = s.sim_ns;
  r.console.assign(s.console, s.console_len);
  r.report.assign(s.report, s.report_len);
  return r;
}

}  // namespace

const char* sim_boot_end_name(SimBootEnd end) {
  switch (end) {
    case SimBootEnd::NONE: return "none";
    case SimBootEnd::RESET: return "reset";
    case SimBootEnd::POWER_CUT: return "power-cut";
    case SimBootEnd::ENTRY_RETURNED: return "entry-returned";
    case SimBootEnd::CRASH: return "crash";
    case SimBootEnd::TIME_LIMIT: return "time-limit";
  }
  return "?";
}

void sim_boot_on_end(void (*hook)()) { g_end_hooks.push_back(hook); }

void sim_boot_end(SimBootEnd end) {
  if (!g_shared) sim_fail("boot ended (%s) outside a boot", sim_boot_end_name(end));
  run_end_hooks();
  g_shared->end = static_cast<uint32_t>(end);
  g_shared->sim_ns = sim_now_ns();
  if (g_inline) std::longjmp(g_inline_jump, 1);
  g_board.close();
  // An ordinary child leaves its end in the shared record and exits with 0. A detached copy tells
  // it by status alone: POWER_CUT gives 16 + 2 = 18.
  _exit(g_detached ? SIM_DETACHED_EXIT_BASE + static_cast<int>(end) : 0);
}

void sim_check_time_limit() {
  if (g_shared && sim_now_ns() > g_time_limit_ns) sim_boot_end(SimBootEnd::TIME_LIMIT);
}

void sim_console_append(char c) {
  if (g_shared && g_shared->console_len < kConsoleMax) g_shared->console[g_shared->console_len++] = c;
  sim_check_time_limit();
}

void sim_report(const std::string& key, const std::string& value) {
  if (!g_shared) return;
  std::string line = key + "=" + value + "\n";
  // A line that does not fit whole is dropped, so the report holds no cut lines.
  if (g_shared->report_len + line.size() > kReportMax) return;
  std::memcpy(g_shared->report + g_shared->report_len, line.data(), line.size());
  g_shared->report_len += line.size();
}

const SimBoardConfig& sim_boot_config() {
  static const SimBoardConfig empty;
  return g_config ? *g_config : empty;
}

bool sim_in_boot() { return g_shared != nullptr; }

int sim_boot_fork_detached(const std::string& board_copy) {
  if (!g_in_child || g_inline || !g_shared) sim_fail("sim_boot_fork_detached outside a boot's child");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid < 0 ? -1 : static_cast<int>(pid);
  // Replaces the record shared with the harness by a private, zero-filled one: the copy's console
  // and report start empty, while its clock runs on from the fork.
  void* mem = mmap(nullptr, sizeof(BootShared), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) _exit(3);
  g_shared = static_cast<BootShared*>(mem);
  g_detached = true;
  if (!g_board.move_to_copy(board_copy)) _exit(3);
  return 0;
}

SimBootResult sim_boot_once(const SimBootOptions& options) {
  void* mem = mmap(nullptr, sizeof(BootShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) sim_fail("cannot map the boot record");
  auto* shared = static_cast<BootShared*>(mem);
  shared->end = 0;
  shared->console_len = 0;
  shared->report_len = 0;
  // Flushed before the fork, or the child would inherit buffered output that could be printed
  // twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) sim_fail("fork failed");
  if (pid == 0) {
    g_in_child = true;
    g_shared = shared;
    start_boot(options);
    if (options.entry) options.entry();
    sim_boot_end(SimBootEnd::ENTRY_RETURNED);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  SimBootResult r = collect(*shared);
  // A failed process overrides the end it recorded. sim_fail in the child aborts, which gives
  // CRASH with SIGABRT; a non-zero exit gives CRASH with signal 0.
  if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0) || r.end == SimBootEnd::NONE) {
    r.end = SimBootEnd::CRASH;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  munmap(mem, sizeof(BootShared));
  fill_restart_words(r, options.board_path);
  return r;
}

SimBootResult sim_run_inline(const SimBootOptions& options) {
  static BootShared* shared = static_cast<BootShared*>(
      mmap(nullptr, sizeof(BootShared), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // Later inline runs reuse this mapping, so the previous run's lengths must be cleared.
  shared->end = 0;
  shared->console_len = 0;
  shared->report_len = 0;
  g_shared = shared;
  g_inline = true;
  start_boot(options);
  // setjmp answers 0 at first and 1 when sim_boot_end jumps back; by then the hooks have run and
  // the end is recorded, so the block is skipped.
  if (setjmp(g_inline_jump) == 0) {
    if (options.entry) options.entry();
    run_end_hooks();
    shared->end = static_cast<uint32_t>(SimBootEnd::ENTRY_RETURNED);
    shared->sim_ns = sim_now_ns();
  }
  g_inline = false;
  g_shared = nullptr;
  g_board.close();
  SimBootResult r = collect(*shared);
  fill_restart_words(r, options.board_path);
  return r;
}
