// One power-up of the simulated handset, in a child process of its own so
// that every RAM global starts as on a real handset. The board file (flash,
// restart words) is shared with the child and survives it.
#pragma once
#include <cstdint>
#include <string>

#include "sim/core/sim_models.h"

enum class SimBootEnd : uint32_t {
  NONE = 0,
  RESET = 1,              // the firmware wrote the reset register
  POWER_CUT = 2,          // a fault plan cut the power
  ENTRY_RETURNED = 3,     // the entry routine came back (the handset would spin)
  CRASH = 4,              // the child died of a signal (sanitizer report, abort)
  TIME_LIMIT = 5,         // virtual time ran past the limit
};

const char* sim_boot_end_name(SimBootEnd end);

struct SimBootOptions {
  std::string board_path;           // board file; empty runs without one
  SimBoardConfig config;
  void (*entry)() = nullptr;        // the firmware's reset entry
  uint64_t time_limit_ns = 3600ull * 1000000000ull;  // one simulated hour
};

struct SimBootResult {
  SimBootEnd end = SimBootEnd::NONE;
  std::string console;              // what reached the debug UART
  std::string report;               // "key=value" lines the models added
  uint64_t sim_ns = 0;              // virtual time of the boot
  int signal = 0;                   // for CRASH
  bool restart_written = false;     // restart words as the board file holds them
  uint32_t restart_magic = 0;
  uint32_t restart_reason = 0;
};

SimBootResult sim_boot_once(const SimBootOptions& options);

// Called by models inside a boot: ends it now.
[[noreturn]] void sim_boot_end(SimBootEnd end);
// Console bytes (the debug UART's transmit register) and model reports.
void sim_console_append(char c);
void sim_report(const std::string& key, const std::string& value);
// Runs `hook` once when the boot in progress ends (reset, power cut, entry
// returned, time limit), before its result is recorded; for models that
// report per-boot counts. Hooks are dropped at the start of every boot.
void sim_boot_on_end(void (*hook)());
// Ends the boot with TIME_LIMIT once virtual time has passed the boot's
// limit; models that advance the clock call it, so a firmware stuck in a
// wait ends its boot.
void sim_check_time_limit();
// The configuration of the boot in progress.
const SimBoardConfig& sim_boot_config();
// Inside a boot's child process: forks a copy of the running boot that goes
// on over its own copy of the board file (written to `board_copy`) and with
// a boot record of its own, so that nothing it does reaches the harness or
// the original board. Answers 0 in the copy, the copy's pid in the original,
// -1 when the fork failed. The copy's process exits with status
// SIM_DETACHED_EXIT_BASE + its SimBootEnd when its boot ends, and with 3
// when the board cannot be copied. A sweep forks at a cut point this way and
// lets the copy take the cut (its status tells whether the cut was made).
int sim_boot_fork_detached(const std::string& board_copy);
constexpr int SIM_DETACHED_EXIT_BASE = 16;
// True inside a boot's child process.
bool sim_in_boot();

// Without a child process: run `entry` in this process over a fresh bus and
// memory, catching the end of the boot. For tests of firmware routines that
// end in a reset (the result's console holds the output).
SimBootResult sim_run_inline(const SimBootOptions& options);
