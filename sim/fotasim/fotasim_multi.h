// Seeded multi-cut updates: each update of the made handset is cut two to
// five times at random ops in random shapes, with grown bad blocks and
// transient read errors drawn in, and booted until it ends. It must end
// with every partition at its target, or with an error or fatal code
// recorded while every image is either old or new; anything else (an image
// neither, a crash, no end) is a failure. Update i of seed S is update 0 of
// seed S + i, so each replays alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/sim_models.h"
#include "sim/nand/sim_nand.h"
#include "tools/handset/handset.h"

struct MultiOptions {
  uint32_t updates = 1;
  uint32_t seed = 1;
  uint32_t jobs = 4;  // updates running at once
  uint32_t max_boots = 20;
  std::vector<SimNandCut> shapes = {SimNandCut::BEFORE,       SimNandCut::AFTER,           SimNandCut::TORN_PREFIX,
                                    SimNandCut::TORN_ONE_BIT, SimNandCut::TORN_ALL_BUT_ONE, SimNandCut::TORN_ERASE};
  std::string work_dir = "/dev/shm";
  SimBoardConfig config;  // of every boot
  std::string replay = "fotasim sweep";  // what a replay line starts with
};

enum class MultiEnd : uint32_t {
  TARGETS = 0,      // done, every partition at its target
  ERROR_INTACT,     // an error recorded, every image old or new
  FATAL_INTACT,     // a fatal code recorded, every image old or new
  FATAL_BROKEN,     // failures from here on
  ERROR_BROKEN,
  DONE_WRONG,       // done, but the check fails
  NO_END,           // a crash, a time limit, or not done within the boots
  COUNT
};
const char* multi_end_name(MultiEnd end);

struct MultiResult {
  uint32_t ends[static_cast<uint32_t>(MultiEnd::COUNT)] = {};
  uint64_t cuts = 0;         // cuts made over all updates
  uint32_t grown_hit = 0;    // updates in which a grown bad block failed an op
  std::vector<std::string> failures;  // one line each, with its replay
  std::string error;                  // the run itself could not go on
  bool ok() const;  // no failure, no error, every update ended
  std::string summary() const;
};

// `board` is the made handset (left as it is).
MultiResult fotasim_multi(const handset::Spec& spec, const std::string& board, const MultiOptions& options);
