// engine_differential [--from N] [--count M] [--jobs J] [--long] [--out DIR] [--show-refusals]
// Runs M random cases from seed N in J processes (the engine and its test
// port are global state) and prints how many were applied, refused by the
// builder or the engine, and failed. Every failing case prints its seed and
// is saved under DIR/seed-N for replay; --show-refusals prints every case
// that the engine refused, with its code. Exit 0 when none failed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine_differential/differential_case.h"

namespace {

// Each child sends its tallies to the parent as the raw bytes of this struct, so it must stay
// plain data: a pointer or string member would mean nothing on the other side of the pipe.
struct Counts {
  uint64_t applied = 0, builder_refused = 0, engine_refused = 0, failed = 0;
};

// Base 0 lets the prefix choose the radix: 0x10 gives 16 and 010 gives 8. Text without digits or
// with a tail, such as 12k, gives false, but *out has been overwritten by then.
bool parse_u64(const char* s, uint64_t* out) {
  char* end = nullptr;
  *out = std::strtoull(s, &end, 0);
  return end != s && *end == '\0';
}

// Takes every jobs-th index starting at job, so the shares need no coordination and together cover
// each seed once: with count 10 and 4 jobs, job 1 runs from + 1, from + 5 and from + 9.
Counts run_share(uint64_t from, uint64_t count, unsigned job, unsigned jobs, differential::Scale scale,
                 const std::string& out, bool show_refusals) {
  Counts n;
  for (uint64_t i = job; i < count; i += jobs) {
    const differential::Case c = differential::make_case(from + i, scale);
    const differential::Outcome o = differential::run_case(c);
    switch (o.verdict) {
      case differential::Verdict::kApplied:
        n.applied++;
        break;
      case differential::Verdict::kBuilderRefused:
        n.builder_refused++;
        break;
      case differential::Verdict::kEngineRefused:
        n.engine_refused++;
        if (show_refusals) std::fprintf(stderr, "refused %s\n  %s\n", differential::describe(c).c_str(), o.detail.c_str());
        break;
      case differential::Verdict::kFailed: {
        n.failed++;
        const std::string dir = out + "/seed-" + std::to_string(c.seed);
        // mkdir makes one level at a time, so the outer directory comes first. Both results are
        // ignored because the directories may already exist; save_case tells whether the files
        // could be written.
        mkdir(out.c_str(), 0777);
        mkdir(dir.c_str(), 0777);
        const bool saved = differential::save_case(dir, c, o);
        std::fprintf(stderr, "FAILED %s\n  %s\n  %s %s\n", differential::describe(c).c_str(), o.detail.c_str(),
                     saved ? "saved in" : "could not save in", dir.c_str());
        break;
      }
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t from = 0, count = 1000, jobs = 1;
  differential::Scale scale = differential::Scale::kQuick;
  std::string out = "differential-failures";
  bool show_refusals = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--from" && value && parse_u64(argv[i + 1], &from)) {
      i++;
    } else if (a == "--count" && value && parse_u64(argv[i + 1], &count)) {
      i++;
    } else if (a == "--jobs" && value && parse_u64(argv[i + 1], &jobs) && jobs >= 1 && jobs <= 64) {
      // Zero is refused because it would start no child and report success with nothing run.
      i++;
    } else if (a == "--out" && value) {
      out = argv[++i];
    } else if (a == "--long") {
      scale = differential::Scale::kLong;
    } else if (a == "--show-refusals") {
      show_refusals = true;
    } else {
      std::fprintf(stderr,
                   "usage: engine_differential [--from N] [--count M] [--jobs J] [--long] [--out DIR] "
                   "[--show-refusals]\n");
      return 2;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> pipes;
  std::vector<pid_t> children;
  for (unsigned j = 0; j < jobs; j++) {
    int fd[2];
    if (pipe(fd) != 0) {
      std::perror("engine_differential: pipe");
      return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("engine_differential: fork");
      return 2;
    }
    if (pid == 0) {
      close(fd[0]);
      const Counts n = run_share(from, count, j, static_cast<unsigned>(jobs), scale, out, show_refusals);
      const ssize_t w = write(fd[1], &n, sizeof n);
      // _exit skips the atexit handlers and the stdio flush that the child inherited from the
      // parent. Code 3 reports a short or failed write.
      _exit(w == static_cast<ssize_t>(sizeof n) ? 0 : 3);
    }
    // Closed before the next fork so that no later child inherits it. Once this child dies no
    // write end is left, and the parent reads end of file instead of blocking forever.
    close(fd[1]);
    pipes.push_back(fd[0]);
    children.push_back(pid);
  }
  Counts total;
  bool lost = false;
  for (size_t j = 0; j < children.size(); j++) {
    Counts n;
    // Reading in job order does not stall the other children: one Counts fits in a pipe's buffer,
    // so they can finish before anyone reads.
    const bool got = read(pipes[j], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
    close(pipes[j]);
    int status = 0;
    waitpid(children[j], &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "engine_differential: job %zu ended without its counts (status 0x%x)\n", j,
                   static_cast<unsigned>(status));
      lost = true;
      continue;
    }
    total.applied += n.applied;
    total.builder_refused += n.builder_refused;
    total.engine_refused += n.engine_refused;
    total.failed += n.failed;
  }
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "engine differential: %llu cases from seed %llu (%s), %llu jobs, %.1f s: %llu applied, %llu refused by the "
      "builder, %llu refused by the engine before any write, %llu failed\n",
      static_cast<unsigned long long>(count), static_cast<unsigned long long>(from),
      scale == differential::Scale::kLong ? "long" : "quick", static_cast<unsigned long long>(jobs), sec,
      static_cast<unsigned long long>(total.applied), static_cast<unsigned long long>(total.builder_refused),
      static_cast<unsigned long long>(total.engine_refused), static_cast<unsigned long long>(total.failed));
  // A lost job fails the run even when no case did, since its seeds have no verdict. Code 2 is
  // kept for bad arguments and failed pipe or fork calls.
  return total.failed || lost ? 1 : 0;
}
