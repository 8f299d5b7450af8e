// fotasim sweep --out DIR [--shapes S,...] [--every N] [--offset M]
//   [--nested K] [--nested-every E] [--bad-blocks] [--only OP]
//   [--second OP:SHAPE] [--jobs J] [--runs R] [--demo] [--images DIR] [--verbose]
// fotasim sweep --out DIR --multi N [--seed S] [--jobs J] [--demo] [--images DIR]
// Power cuts over a whole update: the small handset (or with --demo the
// demo handset) is made in DIR, a clean update counts its programs and
// erases, then every N-th op is cut in each shape and the handset boots
// again until done; every partition must read back as its target (or as
// before, outside the update) and the unit store hold what it should.
// --only OP replays one cut, --second a second cut during its recovery.
// --runs R splits the ops over R cutting runs side by side (the J workers
// shared among them). --multi runs N seeded updates, each cut several times and with bad blocks
// and read errors drawn in. Exits non-zero when any run fails or when the
// sweep made none of the cuts it was asked for.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "sim/fotasim/fotasim_command.h"
#include "sim/fotasim/fotasim_multi.h"
#include "sim/fotasim/fotasim_sweep.h"
#include "tools/handset/handset.h"

namespace {

bool parse_shapes(const std::string& text, std::vector<SimNandCut>* shapes) {
  shapes->clear();
  std::istringstream list(text);
  std::string name;
  while (std::getline(list, name, ',')) {
    SimNandCut c;
    if (!sim_nand_cut_parse(name, &c)) {
      std::fprintf(stderr, "fotasim sweep: unknown shape '%s'\n", name.c_str());
      return false;
    }
    shapes->push_back(c);
  }
  if (shapes->empty()) std::fprintf(stderr, "fotasim sweep: --shapes names no shape\n");
  return !shapes->empty();
}

// The counts of a sweep, as one run of several writes them to the parent.
struct RunTotals {
  uint64_t clean_ops, ops_chosen;
  uint32_t clean_boots, ops_cut, planned, not_applied, cuts, cuts_passed, nested, nested_passed, nested_not_applied,
      nested_last_op, bad_runs, bad_passed, grown_hit;
  uint32_t ok;
  char error[512];
};

// `runs` cutting runs side by side, each over every runs-th chosen op (its
// own server and `jobs / runs` workers): the cutting run, serial by nature,
// is what bounds a sweep's time. Bad block runs go with the first.
SweepResult sweep_in_runs(const handset::Spec& spec, const handset::Made& made, const std::string& board,
                          const SweepOptions& o, uint32_t runs) {
  if (runs <= 1) return fotasim_sweep(spec, made, board, o);
  std::vector<std::pair<pid_t, int>> children;
  for (uint32_t k = 0; k < runs; k++) {
    int fds[2];
    if (pipe(fds) != 0) break;
    SweepOptions part = o;
    part.every = o.every * runs;
    part.offset = o.offset % o.every + k * o.every;
    part.jobs = std::max(1u, o.jobs / runs);
    part.nested = o.nested / runs + (k < o.nested % runs ? 1 : 0);
    part.nested_phase = o.nested_phase + k * (o.nested / runs + 1);
    part.bad_blocks = o.bad_blocks && k == 0;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const SweepResult r = fotasim_sweep(spec, made, board, part);
      RunTotals t{r.clean_ops, r.ops_chosen, r.clean_boots, r.ops_cut, r.planned, r.not_applied, r.cuts,
                  r.cuts_passed, r.nested, r.nested_passed, r.nested_not_applied, r.nested_last_op, r.bad_runs,
                  r.bad_passed, r.grown_hit, r.ok() ? 1u : 0u, {}};
      std::snprintf(t.error, sizeof t.error, "%s", r.error.c_str());
      std::fflush(nullptr);
      _exit(write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t) ? 0 : 1);
    }
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  SweepResult sum;
  sum.wanted_cuts = o.only >= 0 || !o.shapes.empty();
  sum.wanted_nested = o.nested > 0;
  sum.wanted_bad = o.bad_blocks && o.only < 0;
  for (const auto& [pid, fd] : children) {
    RunTotals t{};
    const bool got = pid > 0 && read(fd, &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    close(fd);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (!got) {
      sum.error = "a cutting run died before reporting";
      continue;
    }
    sum.clean_ops = t.clean_ops;
    sum.clean_boots = t.clean_boots;
    sum.ops_chosen += t.ops_chosen;
    sum.ops_cut += t.ops_cut;
    sum.planned += t.planned;
    sum.not_applied += t.not_applied;
    sum.cuts += t.cuts;
    sum.cuts_passed += t.cuts_passed;
    sum.nested += t.nested;
    sum.nested_passed += t.nested_passed;
    sum.nested_not_applied += t.nested_not_applied;
    sum.nested_last_op = std::max(sum.nested_last_op, t.nested_last_op);
    sum.bad_runs += t.bad_runs;
    sum.bad_passed += t.bad_passed;
    sum.grown_hit += t.grown_hit;
    if (t.error[0] && sum.error.empty()) sum.error = t.error;
    if (!t.ok && sum.error.empty()) sum.error = "a cutting run failed";
  }
  if (children.size() != runs && sum.error.empty()) sum.error = "cannot start the cutting runs";
  return sum;
}

}  // namespace

FOTASIM_COMMAND(sweep, "--out DIR [--shapes S,...] [--every N] [--offset M] [--nested K] [--nested-every E]"
                       " [--bad-blocks] [--only OP] [--second OP:SHAPE] [--jobs J] [--runs R] [--demo] [--images DIR]"
                       " [--verbose] | --out DIR --multi N [--seed S] [--jobs J] [--demo] [--images DIR]:"
                       " power cuts over an update") {
  const FotasimOptions known = {{"--out", "--shapes", "--every", "--offset", "--nested", "--nested-every", "--only",
                                 "--second", "--jobs", "--runs", "--images", "--multi", "--seed"},
                                {"--bad-blocks", "--demo", "--verbose"}};
  if (!fotasim_check_args("sweep", args, known)) return 2;
  std::string out, text, images = FOTASIM_DEMO_IMAGES;
  if (!fotasim_option(args, "--out", &out) || out.empty()) {
    std::fprintf(stderr, "fotasim sweep: --out DIR is required\n");
    return 2;
  }
  SweepOptions o;
  o.work_dir = out;
  o.config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  o.config.values["counter.read_step_ns"] = "6250";  // the waits in fewer reads
  if (fotasim_option(args, "--shapes", &text) && !parse_shapes(text, &o.shapes)) return 2;
  uint32_t only = 0, multi = 0, seed = 1, runs = 1;
  struct {
    const char* key;
    uint32_t* value;
    uint32_t least;
  } counts[] = {{"--every", &o.every, 1},   {"--offset", &o.offset, 0},          {"--nested", &o.nested, 0},
                {"--jobs", &o.jobs, 1},     {"--nested-every", &o.nested_every, 1}, {"--only", &only, 0},
                {"--multi", &multi, 1},     {"--seed", &seed, 0},                {"--runs", &runs, 1}};
  for (auto& c : counts)
    if (fotasim_option(args, c.key, &text) && (!fotasim_parse_count(text, c.value) || *c.value < c.least)) {
      std::fprintf(stderr, "fotasim sweep: bad %s '%s'\n", c.key, text.c_str());
      return 2;
    }
  if (fotasim_option(args, "--only", &text)) {
    o.only = only;
    o.verbose = true;
  }
  if (fotasim_option(args, "--second", &text)) {
    const size_t colon = text.find(':');
    uint32_t at = 0;
    if (colon == std::string::npos || !fotasim_parse_count(text.substr(0, colon), &at) ||
        !sim_nand_cut_parse(text.substr(colon + 1), &o.second_shape) || o.only < 0) {
      std::fprintf(stderr, "fotasim sweep: bad --second '%s' (OP:SHAPE, with --only)\n", text.c_str());
      return 2;
    }
    o.second_at = at;
  }
  o.bad_blocks = fotasim_option(args, "--bad-blocks", &text);
  if (fotasim_option(args, "--verbose", &text)) o.verbose = true;
  const bool has_images = fotasim_option(args, "--images", &images);
  const bool demo = fotasim_option(args, "--demo", &text);
  const bool is_multi = fotasim_option(args, "--multi", &text);
  if (!is_multi && fotasim_option(args, "--seed", &text)) {
    std::fprintf(stderr, "fotasim sweep: --seed goes with --multi\n");
    return 2;
  }
  if (!fotasim_make_dirs(out)) {
    std::fprintf(stderr, "fotasim sweep: cannot make %s\n", out.c_str());
    return 1;
  }
  // A failing cut's replay repeats what made the handset.
  o.replay = "fotasim sweep --out " + out + (demo ? " --demo" : "") + (has_images ? " --images " + images : "");

  handset::Spec spec;
  handset::Made made;
  std::string error;
  const std::string board = out + "/sweep_handset.sim";
  if (!handset::demo_spec(images, FOTASIM_TEST_KEY, demo ? 40 : 8, !demo, &spec, &error) ||
      !handset::make_handset(spec, board, &made, &error)) {
    std::fprintf(stderr, "fotasim sweep: %s\n", error.c_str());
    return 1;
  }
  if (is_multi) {
    MultiOptions m;
    m.updates = multi;
    m.seed = seed;
    m.jobs = o.jobs;
    m.work_dir = out;
    m.config = o.config;
    m.replay = o.replay;
    const MultiResult r = fotasim_multi(spec, board, m);
    std::remove(board.c_str());
    std::fputs(r.summary().c_str(), stdout);
    return r.ok() ? 0 : 1;
  }
  for (const auto& [type, pair] : spec.images)
    if (!pair.compressed.empty())
      std::printf("compressed image: %s (%s), %s delta\n", handset::target_partition(type), pair.compressed.c_str(),
                  handset::delta_mode(spec, pair).c_str());
  if (o.only >= 0 || o.second_at >= 0) runs = 1;
  const SweepResult r = sweep_in_runs(spec, made, board, o, runs);
  std::remove(board.c_str());
  std::printf("clean update: %llu programs and erases in %u boots\n",
              static_cast<unsigned long long>(r.clean_ops), r.clean_boots);
  std::printf("ops chosen: %llu, cut at %u\ncuts planned: %u, made %u, recovered %u, never reached %u"
              " (the op failed first)\nsecond cuts: %u, recovered %u, never reached %u\n"
              "bad block runs: %u, passed %u (a grown bad block failed an op in %u)\n",
              static_cast<unsigned long long>(r.ops_chosen), r.ops_cut, r.planned, r.cuts, r.cuts_passed,
              r.not_applied, r.nested, r.nested_passed, r.nested_not_applied, r.bad_runs, r.bad_passed, r.grown_hit);
  if (!r.error.empty()) std::printf("sweep failed: %s\n", r.error.c_str());
  else if (!r.ok()) std::printf("sweep failed: %s\n", r.wanted_cuts && r.cuts == 0 ? "no cut was made" : "not every planned run held");
  return r.ok() ? 0 : 1;
}
