// fotasim sweep --out DIR [--shapes before,after,torn_prefix,torn_erase]
//   [--every N] [--offset M] [--nested K] [--bad-blocks] [--only OP]
//   [--jobs J] [--demo] [--images DIR] [--verbose]
// Power cuts over a whole update: the small handset (or with --demo the
// demo handset) is made in DIR, a clean update counts its programs and
// erases, then every N-th op is cut in each shape and the handset boots
// again until done; every partition must equal its target and the unit
// store hold what it should. --only OP replays one cut. Exits non-zero
// when any run fails.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "sim/fotasim/fotasim_command.h"
#include "sim/fotasim/fotasim_sweep.h"
#include "tools/handset/handset.h"

namespace {

bool parse_count(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

FOTASIM_COMMAND(sweep, "--out DIR [--shapes S,...] [--every N] [--nested K] [--bad-blocks] [--only OP]: power cuts over an update") {
  std::string out, text, images = FOTASIM_DEMO_IMAGES;
  if (!fotasim_option(args, "--out", &out) || out.empty()) {
    std::fprintf(stderr, "fotasim sweep: --out DIR is required\n");
    return 2;
  }
  if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "fotasim sweep: cannot make %s\n", out.c_str());
    return 1;
  }
  SweepOptions o;
  o.work_dir = out;
  o.config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  o.config.values["counter.read_step_ns"] = "6250";  // the waits in fewer reads
  if (fotasim_option(args, "--shapes", &text)) {
    o.shapes.clear();
    std::istringstream list(text);
    std::string name;
    while (std::getline(list, name, ',')) {
      SimNandCut c;
      if (!sim_nand_cut_parse(name, &c)) {
        std::fprintf(stderr, "fotasim sweep: unknown shape '%s'\n", name.c_str());
        return 2;
      }
      o.shapes.push_back(c);
    }
  }
  struct {
    const char* key;
    uint32_t* value;
  } counts[] = {{"--every", &o.every}, {"--offset", &o.offset}, {"--nested", &o.nested}, {"--jobs", &o.jobs}};
  for (auto& c : counts)
    if (fotasim_option(args, c.key, &text) && (!parse_count(text, c.value) || (c.value == &o.every && *c.value == 0) ||
                                               (c.value == &o.jobs && *c.value == 0))) {
      std::fprintf(stderr, "fotasim sweep: bad %s '%s'\n", c.key, text.c_str());
      return 2;
    }
  uint32_t only = 0;
  if (fotasim_option(args, "--only", &text)) {
    if (!parse_count(text, &only)) {
      std::fprintf(stderr, "fotasim sweep: bad --only '%s'\n", text.c_str());
      return 2;
    }
    o.only = only;
    o.verbose = true;
  }
  o.bad_blocks = fotasim_option(args, "--bad-blocks", &text);
  if (fotasim_option(args, "--verbose", &text)) o.verbose = true;
  fotasim_option(args, "--images", &images);
  const bool demo = fotasim_option(args, "--demo", &text);

  handset::Spec spec;
  handset::Made made;
  std::string error;
  const std::string board = out + "/sweep_handset.sim";
  if (!handset::demo_spec(images, FOTASIM_TEST_KEY, demo ? 40 : 8, !demo, &spec, &error) ||
      !handset::make_handset(spec, board, &made, &error)) {
    std::fprintf(stderr, "fotasim sweep: %s\n", error.c_str());
    return 1;
  }
  const SweepResult r = fotasim_sweep(spec, made, board, o);
  std::remove(board.c_str());
  std::printf("clean update: %llu programs and erases in %u boots\n",
              static_cast<unsigned long long>(r.clean_ops), r.clean_boots);
  std::printf("cuts: %u, recovered %u\nsecond cuts: %u, recovered %u\nbad block runs: %u, passed %u"
              " (a grown bad block failed an op in %u)\n",
              r.cuts, r.cuts_passed, r.nested, r.nested_passed, r.bad_runs, r.bad_passed, r.grown_hit);
  if (!r.error.empty()) std::printf("sweep failed: %s\n", r.error.c_str());
  return r.ok() ? 0 : 1;
}
