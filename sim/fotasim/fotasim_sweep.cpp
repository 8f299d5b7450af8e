#include "sim/fotasim/fotasim_sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "startup/host_reset_entry.h"

namespace {

// What became of a copy that was to take a cut.
enum JobState : uint32_t { JOB_CUT = 0, JOB_NOT_APPLIED = 1, JOB_NO_COPY = 2 };

// A recovery to run: a board copy left by a cut (or made with bad blocks)
// and what to boot it with. Fixed size, written whole to a pipe.
struct Job {
  int64_t op;          // first cut's op index, -1 for a bad block run
  uint32_t shape;      // SimNandCut of the first cut
  uint32_t nested;     // 1: second cuts during the recovery first
  uint32_t phase;      // the nested job's place among them
  uint32_t state;      // JobState
  uint32_t basis;      // 1: check against the handset before, 2: and the clean update
  uint32_t serial;
  char path[256];
  char extra[160];     // "key=value" of the config for every boot, or ""
  char label[96];
};

// A worker's answer; below PIPE_BUF, so writes from several workers never mix.
struct Outcome {
  int32_t pid;
  uint32_t passed;     // 1 when the first recovery held
  uint32_t nested, nested_passed, nested_not_applied;
  uint32_t nested_last_op;  // the latest op of a recovery a second cut was made at
  uint32_t kind;       // 0 cut, 1 bad block run
  uint32_t hit;        // a grown bad block failed an op during the run
  char message[1024];
};

// The server's totals and, when a worker died, why the sweep stopped.
struct Totals {
  uint32_t received, ops_cut, not_applied, cuts, cuts_passed, nested, nested_passed, nested_not_applied;
  uint32_t bad_runs, bad_passed, grown_hit, nested_last_op;
  char error[512];
};

// The sweep's state in the cutting run; the boots' processes inherit it.
struct CutRun {
  const SweepOptions* options = nullptr;
  uint64_t boot_base = 0;   // ops of the boots before this one
  std::set<uint64_t> nested_ops;
  std::vector<uint64_t> nested_list;
  int token_r = -1, job_w = -1;
  uint32_t serial = 0;
};
CutRun g_run;

// The basis of the checks, read before the cutting run; workers inherit it.
FlashState g_before, g_clean;

bool write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void copy_text(char* to, size_t size, const std::string& from) {
  std::snprintf(to, size, "%s", from.c_str());
}

bool selected(uint64_t op, const SweepOptions& o) {
  if (o.only >= 0) return op == static_cast<uint64_t>(o.only);
  return op % o.every == o.offset % o.every;
}

// How a detached copy's process ended: JOB_CUT when its boot took the cut.
JobState copy_state(int pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return JOB_NO_COPY;
  const int code = WEXITSTATUS(status) - SIM_DETACHED_EXIT_BASE;
  if (code == static_cast<int>(SimBootEnd::POWER_CUT)) return JOB_CUT;
  return code > 0 ? JOB_NOT_APPLIED : JOB_NO_COPY;
}

// Inside a boot of the cutting run, before each program and erase.
SimNandCut cut_hook(const SimNandOp& op, void*) {
  const uint64_t g = g_run.boot_base + op.index;
  const SweepOptions& o = *g_run.options;
  if (!selected(g, o)) return SimNandCut::NONE;
  const std::vector<SimNandCut> shapes = sweep_shapes_for(o.shapes, op.kind);
  for (size_t i = 0; i < shapes.size(); i++) {
    char token;
    // The server is gone (a worker died): end the run here.
    if (!read_all(g_run.token_r, &token, 1)) _exit(4);
    Job job{};
    job.op = static_cast<int64_t>(g);
    job.shape = static_cast<uint32_t>(shapes[i]);
    job.basis = 3;
    job.serial = g_run.serial;
    // The torn cut (the last shape) is the one whose recovery is cut again.
    if (i + 1 == shapes.size() && g_run.nested_ops.count(g)) {
      job.nested = 1;
      job.phase = o.nested_phase + static_cast<uint32_t>(std::find(g_run.nested_list.begin(),
                                                                   g_run.nested_list.end(), g) -
                                                         g_run.nested_list.begin());
    }
    copy_text(job.path, sizeof job.path,
              o.work_dir + "/fotasim_cut_" + std::to_string(getpid()) + "_" + std::to_string(g_run.serial++) + ".sim");
    copy_text(job.label, sizeof job.label, "cut at op " + std::to_string(g) + " " + sim_nand_cut_name(shapes[i]));
    const int pid = sim_boot_fork_detached(job.path);
    if (pid == 0) return shapes[i];  // the copy takes the cut and ends its boot
    job.state = copy_state(pid);
    if (job.state != JOB_CUT) std::remove(job.path);
    if (!write_all(g_run.job_w, &job, sizeof job)) _exit(4);
  }
  return SimNandCut::NONE;
}

SimBoardConfig config_with(const SimBoardConfig& base, const std::string& extra) {
  SimBoardConfig c = base;
  const size_t eq = extra.find('=');
  if (eq != std::string::npos) c.values[extra.substr(0, eq)] = extra.substr(eq + 1);
  return c;
}

std::string replay_hint(const Job& job, const SweepOptions& o, const std::string& second = "") {
  if (job.op < 0) return "";
  return " (replay: " + o.replay + " --only " + std::to_string(job.op) + " --shapes " +
         sim_nand_cut_name(static_cast<SimNandCut>(job.shape)) + (second.empty() ? "" : " --second " + second) + ")";
}

// Boots `path` until done and checks the handset; "" when all holds.
std::string recover(const std::string& path, const SimBoardConfig& config, const handset::Spec& spec,
                    const handset::Expected& expected, uint32_t max_boots, const CheckBasis& basis,
                    uint64_t* failures = nullptr) {
  const UpdateRun run = fotasim_run_update(path, config, max_boots);
  if (failures) *failures = run.failures();
  if (!run.done) {
    std::string console = run.boots.empty() ? "" : run.boots.back().result.console;
    if (console.size() > 300) console = console.substr(console.size() - 300);
    return run.error + "; last console: " + console;
  }
  const HandsetCheck check = fotasim_check_handset(path, spec, expected, {}, basis);
  return check.ok() ? "" : check.describe();
}

// Second cuts during one boot of a recovery: the hook forks a copy at each
// chosen op, at most kWindow per boot; the boot then stops and the next
// pass starts a fresh copy of the recovery at the op it stopped at.
constexpr uint32_t kWindow = 32;

struct SecondCut {
  uint32_t op;
  uint32_t shape;
  uint32_t state;  // JobState, or kStop: the pass ended before this op
};
constexpr uint32_t kStop = 99;

struct SecondRun {
  const SweepOptions* options = nullptr;
  uint32_t phase = 0;
  uint64_t start = 0;
  uint32_t made = 0;
  std::string prefix;
  int list_fd = -1;
};
SecondRun g_second;

std::string second_copy(uint32_t op) { return g_second.prefix + std::to_string(op); }

SimNandCut second_hook(const SimNandOp& op, void*) {
  const SweepOptions& o = *g_second.options;
  const bool chosen = o.second_at >= 0 ? op.index == static_cast<uint64_t>(o.second_at)
                                       : op.index >= g_second.start && op.index % o.nested_every == g_second.phase % o.nested_every;
  if (!chosen) return SimNandCut::NONE;
  SecondCut rec{op.index, 0, kStop};
  if (g_second.made == kWindow) {
    write_all(g_second.list_fd, &rec, sizeof rec);
    sim_boot_end(SimBootEnd::POWER_CUT);
  }
  SimNandCut shape = o.second_shape;
  if (o.second_at < 0) {
    // Shapes in turn over the recoveries and the ops of each.
    const std::vector<SimNandCut> shapes = sweep_shapes_for(o.shapes, op.kind);
    if (shapes.empty()) return SimNandCut::NONE;
    shape = shapes[(op.index / o.nested_every + g_second.phase) % shapes.size()];
  }
  const int pid = sim_boot_fork_detached(second_copy(op.index));
  if (pid == 0) return shape;
  g_second.made++;
  rec.shape = static_cast<uint32_t>(shape);
  rec.state = copy_state(pid);
  write_all(g_second.list_fd, &rec, sizeof rec);
  return SimNandCut::NONE;
}

// Every second cut of a nested job; "" when each recovered.
std::string second_cuts(const Job& job, const SimBoardConfig& config, const handset::Spec& spec,
                        const handset::Expected& expected, const SweepOptions& o, Outcome* out) {
  const std::string run_copy = std::string(job.path) + ".second";
  const std::string list = std::string(job.path) + ".list";
  const CheckBasis basis{&g_before, &g_clean};
  g_second = SecondRun{};
  g_second.options = &o;
  g_second.phase = job.phase;
  g_second.prefix = std::string(job.path) + ".second_";
  for (;;) {
    if (!fotasim_copy_board(job.path, run_copy)) return "cannot copy the board";
    g_second.made = 0;
    g_second.list_fd = ::open(list.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (g_second.list_fd < 0) return "cannot write " + list;
    SimBootOptions options;
    options.board_path = run_copy;
    options.config = config;
    options.entry = fw_host_reset_entry;
    sim_nand_set_op_hook(second_hook, nullptr);
    sim_boot_once(options);
    sim_nand_set_op_hook(nullptr, nullptr);
    std::remove(run_copy.c_str());
    std::vector<SecondCut> recs;
    SecondCut rec;
    lseek(g_second.list_fd, 0, SEEK_SET);
    while (read_all(g_second.list_fd, &rec, sizeof rec)) recs.push_back(rec);
    ::close(g_second.list_fd);
    std::remove(list.c_str());
    std::string failure;
    bool stopped = false;
    for (const SecondCut& r : recs) {
      if (r.state == kStop) {
        stopped = true;
        g_second.start = r.op;
        continue;
      }
      const std::string copy = second_copy(r.op);
      const std::string name = std::to_string(r.op) + ":" + sim_nand_cut_name(static_cast<SimNandCut>(r.shape));
      if (r.state == JOB_CUT && failure.empty()) {
        out->nested++;
        out->nested_last_op = std::max(out->nested_last_op, r.op);
        const std::string f = recover(copy, config, spec, expected, o.max_boots, basis);
        if (f.empty()) out->nested_passed++;
        else failure = "second cut at op " + name + replay_hint(job, o, name) + ": " + f;
      } else if (r.state == JOB_NOT_APPLIED) {
        out->nested_not_applied++;
      } else if (r.state == JOB_NO_COPY && failure.empty()) {
        failure = "second cut at op " + name + ": the copy could not be made";
      }
      std::remove(copy.c_str());
    }
    if (!failure.empty() || !stopped) return failure;
  }
}

// A worker: one job, then exit. Runs in a clean process (a fork of the
// server, which never ran firmware).
[[noreturn]] void work(const Job& job, const handset::Spec& spec, const handset::Expected& expected,
                       const SweepOptions& o, int done_w) {
  if (o.worker_exit_at >= 0 && job.serial == o.worker_exit_at) _exit(0);
  Outcome out{};
  out.pid = getpid();
  out.kind = job.op < 0 ? 1 : 0;
  const SimBoardConfig config = config_with(o.config, job.extra);
  const CheckBasis basis{job.basis & 1 ? &g_before : nullptr, job.basis & 2 ? &g_clean : nullptr};
  std::string failure;
  if (job.nested) failure = second_cuts(job, config, spec, expected, o, &out);
  uint64_t failed_ops = 0;
  if (failure.empty()) failure = recover(job.path, config, spec, expected, o.max_boots, basis, &failed_ops);
  else failure = std::string(job.label) + ", " + failure;
  out.hit = failed_ops > 0 ? 1 : 0;
  out.passed = failure.empty() ? 1 : 0;
  if (!failure.empty() && !job.nested)
    copy_text(out.message, sizeof out.message, std::string(job.label) + replay_hint(job, o) + ": " + failure);
  else if (!failure.empty())
    copy_text(out.message, sizeof out.message, failure);
  else if (o.verbose)
    copy_text(out.message, sizeof out.message, std::string(job.label) + ": recovered");
  std::remove(job.path);
  write_all(done_w, &out, sizeof out);
  _exit(0);
}

void count(Totals* t, const Outcome& out) {
  if (out.kind == 0) {
    t->cuts++;
    t->cuts_passed += out.passed;
  } else {
    t->bad_runs++;
    t->bad_passed += out.passed;
    t->grown_hit += out.hit;
  }
  t->nested += out.nested;
  t->nested_passed += out.nested_passed;
  t->nested_not_applied += out.nested_not_applied;
  t->nested_last_op = std::max(t->nested_last_op, out.nested_last_op);
  if (out.message[0]) {
    if (out.passed) std::printf("%s\n", out.message);
    else std::fprintf(stderr, "FAILED %s\n", out.message);
    std::fflush(nullptr);
  }
}

// The server: takes jobs until every writer has closed the pipe, runs at
// most `jobs` workers at once, hands out a token per job done (the cutting
// run waits for one before each copy, so copies never pile up), and writes
// the totals at the end. A worker that exits without its outcome stops the
// sweep at once: the others are ended and the totals name its job.
[[noreturn]] void serve(int job_r, int token_w, int totals_w, const handset::Spec& spec,
                        const handset::Expected& expected, const SweepOptions& o) {
  int done[2];
  if (pipe(done) != 0) _exit(3);
  fcntl(done[0], F_SETFL, O_NONBLOCK);
  std::deque<Job> queue;
  std::map<pid_t, Job> running;
  std::set<pid_t> reported;
  std::set<int64_t> ops;
  bool open = true;
  Totals totals{};
  const char tokens[16] = {};
  write_all(token_w, tokens, std::min<size_t>(o.jobs + 1, sizeof tokens));
  const char token = 0;
  auto drain = [&] {
    Outcome out;
    while (read(done[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out)) {
      reported.insert(out.pid);
      count(&totals, out);
      write_all(token_w, &token, 1);
    }
  };
  while (open || !queue.empty() || !running.empty()) {
    while (running.size() < o.jobs && !queue.empty()) {
      const Job job = queue.front();
      queue.pop_front();
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(done[0]);
        work(job, spec, expected, o, done[1]);
      }
      if (pid > 0) running[pid] = job;
    }
    pollfd fds[2] = {{done[0], POLLIN, 0}, {open ? job_r : -1, POLLIN, 0}};
    poll(fds, 2, 100);
    drain();
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      drain();  // its outcome, written before it exited
      auto it = running.find(pid);
      if (it == running.end()) continue;
      if (!reported.erase(pid)) {
        const std::string how = WIFSIGNALED(status) ? "of signal " + std::to_string(WTERMSIG(status))
                                                    : "with status " + std::to_string(WEXITSTATUS(status));
        copy_text(totals.error, sizeof totals.error,
                  "the worker of " + std::string(it->second.label) + replay_hint(it->second, o) + " died " + how +
                      " before reporting");
        std::remove(it->second.path);
        running.erase(it);
        for (const auto& [other, job] : running) {
          kill(other, SIGKILL);
          waitpid(other, nullptr, 0);
          std::remove(job.path);
        }
        for (const Job& job : queue) std::remove(job.path);
        write_all(totals_w, &totals, sizeof totals);
        _exit(0);
      }
      running.erase(it);
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP))) {
      Job job;
      if (!read_all(job_r, &job, sizeof job)) {
        open = false;
        continue;
      }
      if (job.op >= 0) {
        totals.received++;
        ops.insert(job.op);
      }
      if (job.state == JOB_CUT || job.op < 0) {
        queue.push_back(job);
      } else {
        if (job.state == JOB_NOT_APPLIED) totals.not_applied++;
        else std::fprintf(stderr, "FAILED %s: the copy could not be made\n", job.label);
        write_all(token_w, &token, 1);
      }
    }
  }
  totals.ops_cut = static_cast<uint32_t>(ops.size());
  write_all(totals_w, &totals, sizeof totals);
  _exit(0);
}

}  // namespace

bool SweepResult::ok() const {
  return error.empty() && cuts_passed == cuts && nested_passed == nested && bad_passed == bad_runs &&
         planned == cuts + not_applied && ops_cut == ops_chosen && (!wanted_cuts || cuts > 0) &&
         (!wanted_nested || nested > 0) && (!wanted_bad || bad_runs > 0);
}

std::vector<SimNandCut> sweep_shapes_for(const std::vector<SimNandCut>& shapes, SimNandOpKind kind) {
  std::vector<SimNandCut> out;
  auto add = [&](SimNandCut c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (SimNandCut c : shapes)
    if (c == SimNandCut::BEFORE || c == SimNandCut::AFTER) add(c);
  for (SimNandCut c : shapes) {
    if (c == SimNandCut::NONE || c == SimNandCut::BEFORE || c == SimNandCut::AFTER) continue;
    if (kind == SimNandOpKind::ERASE) add(SimNandCut::TORN_ERASE);
    else if (c != SimNandCut::TORN_ERASE) add(c);
  }
  // A program in a sweep named only torn_erase is torn the way the model
  // tears it.
  const bool torn = std::find(shapes.begin(), shapes.end(), SimNandCut::TORN_ERASE) != shapes.end();
  if (kind == SimNandOpKind::PROGRAM && torn &&
      std::none_of(out.begin(), out.end(), [](SimNandCut c) { return c != SimNandCut::BEFORE && c != SimNandCut::AFTER; }))
    add(SimNandCut::TORN_PREFIX);
  return out;
}

SweepResult fotasim_sweep(const handset::Spec& spec, const handset::Made& made, const std::string& board,
                          const SweepOptions& o) {
  SweepResult result;
  result.wanted_cuts = o.only >= 0 || !o.shapes.empty();
  result.wanted_nested = o.nested > 0 || o.second_at >= 0;
  result.wanted_bad = o.bad_blocks && o.only < 0;
  const handset::Expected expected = handset::expected_after_update(spec);
  const std::string tag = o.work_dir + "/fotasim_sweep_" + std::to_string(getpid());
  if (o.every == 0 || o.nested_every == 0) {
    result.error = "every and nested_every must be at least 1";
    return result;
  }
  if (!fotasim_read_state(board, spec, &g_before, &result.error)) return result;

  // The clean run: every op counted, and it must hold itself.
  const std::string clean = tag + "_clean.sim";
  if (!fotasim_copy_board(board, clean)) {
    result.error = "cannot copy the board to " + clean;
    return result;
  }
  const UpdateRun run = fotasim_run_update(clean, o.config, o.max_boots);
  std::string clean_failure = run.error;
  if (run.done) {
    clean_failure = fotasim_check_handset(clean, spec, expected, {}, CheckBasis{&g_before, nullptr}).describe();
    if (clean_failure.empty() && !fotasim_read_state(clean, spec, &g_clean, &clean_failure) && clean_failure.empty())
      clean_failure = "cannot read the board";
  }
  std::remove(clean.c_str());
  result.clean_ops = run.programs() + run.erases();
  result.clean_boots = static_cast<uint32_t>(run.boots.size());
  if (!clean_failure.empty()) {
    result.error = "the clean update fails: " + clean_failure;
    return result;
  }
  if (o.only >= 0 && static_cast<uint64_t>(o.only) >= result.clean_ops) {
    result.error = "op " + std::to_string(o.only) + " is past the update's " + std::to_string(result.clean_ops) + " ops";
    return result;
  }
  if (result.wanted_cuts)
    for (uint64_t g = 0; g < result.clean_ops; g++) result.ops_chosen += selected(g, o) ? 1 : 0;
  std::vector<uint64_t> nested_list;
  // Spread over the update, each the first op at or behind its place that
  // this sweep cuts; a replay of one second cut nests its one first cut.
  const uint32_t nested = o.second_at >= 0 ? 1 : o.nested;
  for (uint32_t i = 0; i < nested && result.wanted_cuts; i++)
    for (uint64_t g = i * result.clean_ops / nested; g < result.clean_ops; g++)
      if (selected(g, o) && std::find(nested_list.begin(), nested_list.end(), g) == nested_list.end()) {
        nested_list.push_back(g);
        break;
      }

  int jobs[2], tokens[2], totals_pipe[2];
  if (pipe(jobs) != 0 || pipe(tokens) != 0 || pipe(totals_pipe) != 0) {
    result.error = "no pipes";
    return result;
  }
  std::fflush(nullptr);
  const pid_t server = fork();
  if (server == 0) {
    close(jobs[1]);
    close(tokens[0]);
    close(totals_pipe[0]);
    serve(jobs[0], tokens[1], totals_pipe[1], spec, expected, o);
  }
  close(jobs[0]);
  close(tokens[1]);
  close(totals_pipe[1]);
  // A dead server must not kill this process with SIGPIPE.
  struct sigaction ignore_pipe{}, old_pipe{};
  ignore_pipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore_pipe, &old_pipe);

  // The cutting run: the same update with the hook forking at every chosen op.
  if (result.wanted_cuts) {
    const std::string cutting = tag + "_cutting.sim";
    if (fotasim_copy_board(board, cutting)) {
      g_run = CutRun{};
      g_run.options = &o;
      g_run.nested_list = nested_list;
      g_run.nested_ops = std::set<uint64_t>(nested_list.begin(), nested_list.end());
      g_run.token_r = tokens[0];
      g_run.job_w = jobs[1];
      sim_nand_set_op_hook(cut_hook, nullptr);
      fotasim_run_update(cutting, o.config, o.max_boots, [](uint32_t, const UpdateBoot& b) {
        g_run.boot_base += b.programs + b.erases;
      });
      sim_nand_set_op_hook(nullptr, nullptr);
      std::remove(cutting.c_str());
    } else {
      result.error = "cannot copy the board to " + cutting;
    }
  }

  // Bad blocks: a handset made with a factory bad block, or one that grows
  // during the update, at every block of one updated partition and of
  // image_backup (the blocks of "cache" behind the package and its list).
  if (result.wanted_bad) {
    const handset::Partition* part = handset::find_partition(spec, o.bad_partition);
    const handset::Partition* cache = handset::find_partition(spec, "cache");
    std::vector<uint32_t> blocks;
    if (part)
      for (uint32_t b = 0; b < part->blocks; b++) blocks.push_back(part->first_block + b);
    if (cache) {
      const auto used = static_cast<uint32_t>((made.package.size() + 131071) / 131072) + 1;
      for (uint32_t b = used; b < cache->blocks; b++) blocks.push_back(cache->first_block + b);
    }
    uint32_t serial = 0;
    for (uint32_t block : blocks) {
      for (int grown = 0; grown < 2; grown++) {
        char token;
        if (!read_all(tokens[0], &token, 1)) break;
        Job job{};
        job.op = -1;
        job.serial = 1u << 30 | serial;
        copy_text(job.path, sizeof job.path, tag + "_bad_" + std::to_string(serial++) + ".sim");
        handset::Spec s = spec;
        handset::Made m;
        m.package = made.package;
        std::string error;
        if (grown) {
          // The same handset: what the update does not write stays as it was.
          job.basis = 1;
          copy_text(job.extra, sizeof job.extra, "nand.grown_bad=" + std::to_string(block) + ":1:" + o.grown_mode);
          copy_text(job.label, sizeof job.label, "grown bad block " + std::to_string(block));
        } else {
          s.factory_bad.push_back(block);
          copy_text(job.label, sizeof job.label, "factory bad block " + std::to_string(block));
        }
        const bool made_board = grown ? fotasim_copy_board(board, job.path) : handset::make_handset(s, job.path, &m, &error);
        if (!made_board) std::remove(job.path);
        if (!write_all(jobs[1], &job, sizeof job)) break;
      }
    }
  }
  close(jobs[1]);
  Totals t{};
  if (!read_all(totals_pipe[0], &t, sizeof t)) result.error = "the sweep server died";
  close(totals_pipe[0]);
  close(tokens[0]);
  waitpid(server, nullptr, 0);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  if (t.error[0] && result.error.empty()) result.error = t.error;
  result.ops_cut = t.ops_cut;
  result.planned = t.received;
  result.not_applied = t.not_applied;
  result.cuts = t.cuts;
  result.cuts_passed = t.cuts_passed;
  result.nested = t.nested;
  result.nested_passed = t.nested_passed;
  result.nested_not_applied = t.nested_not_applied;
  result.nested_last_op = t.nested_last_op;
  result.bad_runs = t.bad_runs;
  result.bad_passed = t.bad_passed;
  result.grown_hit = t.grown_hit;
  return result;
}
