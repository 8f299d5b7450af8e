// Power-cut sweep over a whole update of a made handset.
//
// One clean run counts the programs and erases of all its boots. A second
// run of the same update forks at every chosen op (sim_boot_fork_detached):
// the fork takes the cut on its own copy of the board, and a worker process
// boots that copy until the update is done and checks every partition and
// the unit store. So a cut costs only its own recovery, never a replay of
// the update before it. Runs are deterministic: a failing cut replays from
// its op index alone (`only`).
//
// Nested cuts: for `nested` first cuts spread over the update, second cuts
// at the ops of the recovery's first boot whose index % nested_every is the
// first cut's place in that spread plus nested_phase (so `nested_every`
// recoveries together reach every op), then boots until done.
// Bad blocks: factory bad blocks at every block of one updated partition
// and of image_backup, and grown bad blocks in the same places during the
// update.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/fotasim/fotasim_update.h"
#include "sim/nand/sim_nand.h"
#include "tools/handset/handset.h"

struct SweepOptions {
  std::vector<SimNandCut> shapes = {SimNandCut::BEFORE, SimNandCut::AFTER, SimNandCut::TORN_PREFIX,
                                    SimNandCut::TORN_ERASE};
  uint32_t every = 1;    // cut at ops whose index % every == offset
  uint32_t offset = 0;
  uint32_t nested = 0;   // first cuts that get second cuts, spread over the update
  uint32_t nested_every = 1;  // second cuts at every nested_every-th op of a recovery
  uint32_t nested_phase = 0;  // added to each nested first cut's place (sweeps split in shards)
  int64_t second_at = -1;     // replay: the one second cut, at this op of the recovery
  SimNandCut second_shape = SimNandCut::BEFORE;
  bool bad_blocks = false;
  std::string bad_partition = "boot";
  std::string grown_mode = "fail";  // how a grown bad block fails (nand.grown_bad mode)
  int64_t only = -1;     // replay the cut at this op index alone
  uint32_t jobs = 4;     // recoveries running at once
  uint32_t max_boots = 20;
  std::string work_dir = "/dev/shm";
  SimBoardConfig config;  // of every boot (the boot loader's key)
  bool verbose = false;   // a line per cut on stdout (failures always go to stderr,
                          // each with the command that replays it)
  std::string replay = "fotasim sweep";  // the command line a replay starts with
  int64_t worker_exit_at = -1;  // for tests: this job's worker exits without reporting
};

struct SweepResult {
  uint64_t clean_ops = 0;  // programs and erases of the clean update
  uint32_t clean_boots = 0;
  uint64_t ops_chosen = 0;       // ops of the clean update the options select
  uint32_t ops_cut = 0;          // distinct ops the cutting run forked at
  uint32_t planned = 0;          // cuts planned: chosen ops x their shapes
  uint32_t not_applied = 0;      // planned cuts the op never reached (it failed first)
  uint32_t cuts = 0, cuts_passed = 0;      // first cuts made and recovered
  uint32_t nested = 0, nested_passed = 0;  // second cuts made and recovered
  uint32_t nested_not_applied = 0;
  uint32_t nested_last_op = 0;             // latest op of a recovery's first boot cut again
  uint32_t bad_runs = 0, bad_passed = 0;   // factory and grown bad block runs
  uint32_t grown_hit = 0;                  // runs in which a grown bad block failed an op
  bool wanted_cuts = false, wanted_nested = false, wanted_bad = false;
  std::string error;                       // the sweep could not run, or a worker died
  // True when every planned cut was made (or never reached) and recovered,
  // the cutting run reached every chosen op, and each kind of run asked for
  // happened at least once.
  bool ok() const;
};

// Shapes of an op: every shape named that applies to its kind. A torn
// erase stands for every torn shape of an erase; a program named only
// torn_erase is torn with torn_prefix.
std::vector<SimNandCut> sweep_shapes_for(const std::vector<SimNandCut>& shapes, SimNandOpKind kind);

// `board` is the made handset (left as it is); `made` holds its package.
SweepResult fotasim_sweep(const handset::Spec& spec, const handset::Made& made, const std::string& board,
                          const SweepOptions& options);
