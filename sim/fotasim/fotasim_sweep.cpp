#include "sim/fotasim/fotasim_sweep.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "startup/host_reset_entry.h"

namespace {

// A recovery to run: a board copy left by a cut (or made with bad blocks)
// and what to boot it with. Fixed size, written whole to a pipe.
struct Job {
  int64_t op;          // first cut's op index, -1 for a bad block run
  uint32_t shape;      // SimNandCut of the first cut
  uint32_t nested;     // 1: second cuts during the recovery first
  char path[256];
  char extra[160];     // "key=value" of the config for every boot, or ""
  char label[96];
};

// A worker's answer; below PIPE_BUF, so writes from several workers never mix.
struct Outcome {
  int32_t pid;
  uint32_t passed;     // 1 when the first recovery held
  uint32_t nested, nested_passed;
  uint32_t kind;       // 0 cut, 1 bad block run
  uint32_t hit;        // a grown bad block failed an op during the run
  char message[1024];
};

// The sweep's state in the cutting run; the boots' processes inherit it.
struct CutRun {
  const SweepOptions* options = nullptr;
  uint64_t boot_base = 0;   // ops of the boots before this one
  std::set<uint64_t> nested_ops;
  int token_r = -1, job_w = -1;
  uint32_t serial = 0;
};
CutRun g_run;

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

// Inside a boot of the cutting run, before each program and erase.
SimNandCut cut_hook(const SimNandOp& op, void*) {
  const uint64_t g = g_run.boot_base + op.index;
  const SweepOptions& o = *g_run.options;
  if (!selected(g, o)) return SimNandCut::NONE;
  const std::vector<SimNandCut> shapes = sweep_shapes_for(o.shapes, op.kind);
  for (size_t i = 0; i < shapes.size(); i++) {
    char token;
    if (!read_all(g_run.token_r, &token, 1)) return SimNandCut::NONE;
    Job job{};
    job.op = static_cast<int64_t>(g);
    job.shape = static_cast<uint32_t>(shapes[i]);
    // The torn cut (the last shape) is the one whose recovery is cut again.
    job.nested = i + 1 == shapes.size() && g_run.nested_ops.count(g) ? 1 : 0;
    copy_text(job.path, sizeof job.path,
              o.work_dir + "/fotasim_cut_" + std::to_string(getpid()) + "_" + std::to_string(g_run.serial++) + ".sim");
    copy_text(job.label, sizeof job.label, "cut at op " + std::to_string(g) + " " + sim_nand_cut_name(shapes[i]));
    const int pid = sim_boot_fork_detached(job.path);
    if (pid == 0) return shapes[i];  // the copy takes the cut and ends its boot
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    // A copy that could not be made goes to the worker anyway: it fails there.
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::remove(job.path);
    write_all(g_run.job_w, &job, sizeof job);
  }
  return SimNandCut::NONE;
}

SimBoardConfig config_with(const SimBoardConfig& base, const std::string& extra) {
  SimBoardConfig c = base;
  const size_t eq = extra.find('=');
  if (eq != std::string::npos) c.values[extra.substr(0, eq)] = extra.substr(eq + 1);
  return c;
}

std::string replay_hint(const Job& job) {
  if (job.op < 0) return "";
  return " (replay: fotasim sweep --only " + std::to_string(job.op) + " --shapes " +
         sim_nand_cut_name(static_cast<SimNandCut>(job.shape)) + ")";
}

// Boots `path` until done and checks the handset; "" when all holds.
std::string recover(const std::string& path, const SimBoardConfig& config, const handset::Spec& spec,
                    const handset::Expected& expected, uint32_t max_boots, uint64_t* failures = nullptr) {
  const UpdateRun run = fotasim_run_update(path, config, max_boots);
  if (failures) *failures = run.failures();
  if (!run.done) {
    std::string console = run.boots.empty() ? "" : run.boots.back().result.console;
    if (console.size() > 300) console = console.substr(console.size() - 300);
    return run.error + "; last console: " + console;
  }
  const HandsetCheck check = fotasim_check_handset(path, spec, expected);
  return check.ok() ? "" : check.describe();
}

// Second cuts at these ops of the recovery's first boot: the recovery of
// the interrupted operation happens first, the rest spreads over the boot.
const uint32_t kSecondCuts[] = {0, 1, 2, 5, 12, 30};

// A worker: one job, then exit. Runs in a clean process (a fork of the
// server, which never ran firmware).
[[noreturn]] void work(const Job& job, const handset::Spec& spec, const handset::Expected& expected,
                       const SweepOptions& o, int done_w) {
  Outcome out{};
  out.pid = getpid();
  out.kind = job.op < 0 ? 1 : 0;
  const SimBoardConfig config = config_with(o.config, job.extra);
  std::string failure;
  if (job.nested) {
    const std::vector<SimNandCut> shapes = sweep_shapes_for(o.shapes, SimNandOpKind::PROGRAM);
    for (size_t k = 0; k < std::size(kSecondCuts) && failure.empty(); k++) {
      const std::string copy = std::string(job.path) + ".second";
      if (!fotasim_copy_board(job.path, copy)) {
        failure = "cannot copy the board";
        break;
      }
      SimBoardConfig cut = config;
      const SimNandCut shape = shapes[k % shapes.size()];
      cut.values["nand.cut_at"] = std::to_string(kSecondCuts[k]);
      cut.values["nand.cut_shape"] = sim_nand_cut_name(shape);
      SimBootOptions options;
      options.board_path = copy;
      options.config = cut;
      options.entry = fw_host_reset_entry;
      const SimBootResult r = sim_boot_once(options);
      if (r.end == SimBootEnd::POWER_CUT) {
        out.nested++;
        const std::string f = recover(copy, config, spec, expected, o.max_boots);
        if (f.empty()) out.nested_passed++;
        else failure = "second cut at op " + std::to_string(kSecondCuts[k]) + " " + sim_nand_cut_name(shape) + ": " + f;
      }
      std::remove(copy.c_str());
      if (r.end != SimBootEnd::POWER_CUT) break;  // the boot had no such op
    }
  }
  uint64_t failed_ops = 0;
  if (failure.empty()) failure = recover(job.path, config, spec, expected, o.max_boots, &failed_ops);
  out.hit = failed_ops > 0 ? 1 : 0;
  out.passed = failure.empty() ? 1 : 0;
  if (!failure.empty())
    copy_text(out.message, sizeof out.message, std::string(job.label) + replay_hint(job) + ": " + failure);
  else if (o.verbose)
    copy_text(out.message, sizeof out.message, std::string(job.label) + ": recovered");
  std::remove(job.path);
  write_all(done_w, &out, sizeof out);
  _exit(0);
}

// The server: takes jobs until every writer has closed the pipe, runs at
// most `jobs` workers at once, hands out a token per finished worker (the
// cutting run waits for one before each copy, so copies never pile up), and
// writes the totals at the end.
[[noreturn]] void serve(int job_r, int token_w, int totals_w, const handset::Spec& spec,
                        const handset::Expected& expected, const SweepOptions& o) {
  int done[2];
  if (pipe(done) != 0) _exit(3);
  std::deque<Job> queue;
  uint32_t running = 0;
  bool open = true;
  SweepResult totals;
  const char tokens[16] = {};
  write_all(token_w, tokens, std::min<size_t>(o.jobs + 1, sizeof tokens));
  while (open || !queue.empty() || running > 0) {
    while (running < o.jobs && !queue.empty()) {
      const Job job = queue.front();
      queue.pop_front();
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(done[0]);
        work(job, spec, expected, o, done[1]);
      }
      if (pid > 0) running++;
    }
    pollfd fds[2] = {{done[0], POLLIN, 0}, {open ? job_r : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      Outcome out;
      if (read_all(done[0], &out, sizeof out)) {
        waitpid(out.pid, nullptr, 0);
        running--;
        if (out.kind == 0) {
          totals.cuts++;
          totals.cuts_passed += out.passed;
        } else {
          totals.bad_runs++;
          totals.bad_passed += out.passed;
          totals.grown_hit += out.hit;
        }
        totals.nested += out.nested;
        totals.nested_passed += out.nested_passed;
        if (out.message[0]) {
          if (out.passed) std::printf("%s\n", out.message);
          else std::fprintf(stderr, "FAILED %s\n", out.message);
          std::fflush(nullptr);
        }
        const char token = 0;
        write_all(token_w, &token, 1);
      }
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP))) {
      Job job;
      if (read_all(job_r, &job, sizeof job)) queue.push_back(job);
      else open = false;
    }
  }
  uint32_t words[7] = {totals.cuts,     totals.cuts_passed, totals.nested,   totals.nested_passed,
                       totals.bad_runs, totals.bad_passed,  totals.grown_hit};
  write_all(totals_w, words, sizeof words);
  _exit(0);
}

}  // namespace

bool SweepResult::ok() const {
  return error.empty() && cuts_passed == cuts && nested_passed == nested && bad_passed == bad_runs;
}

std::vector<SimNandCut> sweep_shapes_for(const std::vector<SimNandCut>& shapes, SimNandOpKind kind) {
  std::vector<SimNandCut> out;
  auto has = [&](SimNandCut c) { return std::find(shapes.begin(), shapes.end(), c) != shapes.end(); };
  if (has(SimNandCut::BEFORE)) out.push_back(SimNandCut::BEFORE);
  if (has(SimNandCut::AFTER)) out.push_back(SimNandCut::AFTER);
  // One torn cut per op: the model turns a torn shape of the other kind
  // into the torn form of this one, so a second would repeat the first.
  SimNandCut torn = SimNandCut::NONE;
  for (SimNandCut c : shapes) {
    if (c == SimNandCut::NONE || c == SimNandCut::BEFORE || c == SimNandCut::AFTER) continue;
    const bool own = (c == SimNandCut::TORN_ERASE) == (kind == SimNandOpKind::ERASE);
    if (torn == SimNandCut::NONE || own) torn = c;
    if (own) break;
  }
  if (torn != SimNandCut::NONE) out.push_back(torn);
  return out;
}

SweepResult fotasim_sweep(const handset::Spec& spec, const handset::Made& made, const std::string& board,
                          const SweepOptions& o) {
  SweepResult result;
  const handset::Expected expected = handset::expected_after_update(spec);
  const std::string tag = o.work_dir + "/fotasim_sweep_" + std::to_string(getpid());

  // The clean run: every op counted, and it must hold itself.
  const std::string clean = tag + "_clean.sim";
  if (!fotasim_copy_board(board, clean)) {
    result.error = "cannot copy the board to " + clean;
    return result;
  }
  const UpdateRun run = fotasim_run_update(clean, o.config, o.max_boots);
  const std::string clean_failure = run.done ? fotasim_check_handset(clean, spec, expected).describe() : run.error;
  std::remove(clean.c_str());
  result.clean_ops = run.programs() + run.erases();
  result.clean_boots = static_cast<uint32_t>(run.boots.size());
  if (!clean_failure.empty()) {
    result.error = "the clean update fails: " + clean_failure;
    return result;
  }
  std::set<uint64_t> nested_ops;
  // Spread over the update, each the first op at or behind its place that
  // this sweep cuts.
  for (uint32_t i = 0; i < o.nested && result.clean_ops > 0; i++)
    for (uint64_t g = i * result.clean_ops / o.nested; g < result.clean_ops; g++)
      if (selected(g, o) && !nested_ops.count(g)) {
        nested_ops.insert(g);
        break;
      }

  int jobs[2], tokens[2], totals[2];
  if (pipe(jobs) != 0 || pipe(tokens) != 0 || pipe(totals) != 0) {
    result.error = "no pipes";
    return result;
  }
  std::fflush(nullptr);
  const pid_t server = fork();
  if (server == 0) {
    close(jobs[1]);
    close(tokens[0]);
    close(totals[0]);
    serve(jobs[0], tokens[1], totals[1], spec, expected, o);
  }
  close(jobs[0]);
  close(tokens[1]);
  close(totals[1]);

  // The cutting run: the same update with the hook forking at every chosen op.
  if (o.only >= 0 || !o.shapes.empty()) {
    const std::string cutting = tag + "_cutting.sim";
    if (fotasim_copy_board(board, cutting)) {
      g_run = CutRun{};
      g_run.options = &o;
      g_run.nested_ops = nested_ops;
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
  if (o.bad_blocks && o.only < 0) {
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
        copy_text(job.path, sizeof job.path, tag + "_bad_" + std::to_string(serial++) + ".sim");
        handset::Spec s = spec;
        handset::Made m;
        m.package = made.package;
        std::string error;
        if (grown) {
          copy_text(job.extra, sizeof job.extra, "nand.grown_bad=" + std::to_string(block) + ":1:" + o.grown_mode);
          copy_text(job.label, sizeof job.label, "grown bad block " + std::to_string(block));
        } else {
          s.factory_bad.push_back(block);
          copy_text(job.label, sizeof job.label, "factory bad block " + std::to_string(block));
        }
        const bool made_board = grown ? fotasim_copy_board(board, job.path) : handset::make_handset(s, job.path, &m, &error);
        if (!made_board) std::remove(job.path);
        write_all(jobs[1], &job, sizeof job);
      }
    }
  }
  close(jobs[1]);
  uint32_t words[7] = {};
  if (!read_all(totals[0], words, sizeof words)) result.error = "the sweep server died";
  close(totals[0]);
  close(tokens[0]);
  waitpid(server, nullptr, 0);
  result.cuts = words[0];
  result.cuts_passed = words[1];
  result.nested = words[2];
  result.nested_passed = words[3];
  result.bad_runs = words[4];
  result.bad_passed = words[5];
  result.grown_hit = words[6];
  return result;
}
