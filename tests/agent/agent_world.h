// The simulated surroundings of the update procedure for unit tests: the
// unit store, the package in cache, the partition plan, the steps and the
// platform, each a fake at the level of its interface. A scenario runs one
// power-up in a forked child (fresh firmware globals, as on the handset)
// and reports what the fakes saw.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using Units = std::map<uint32_t, std::vector<uint8_t>>;

struct UnitFaults {
  // Per unit id: the n-th call of that kind fails (1-based); 0 never.
  std::map<uint32_t, int> fail_read, fail_write, fail_probe;
  bool fail_open = false;
  bool fail_close = false;
};

// The package in "cache", as the reader would describe it.
struct PackageDesc {
  bool present = true;
  bool valid = true;
  uint32_t layout = 0;
  uint32_t start_word = 0xFFFFFCF0;       // STEP_START, running
  std::set<uint32_t> components = {0, 1, 2, 3, 4, 5};
  bool signature_good = true;
  bool versions_fit = true;
};

struct PlanDesc {
  int32_t build_result = 0;
  int32_t migrate_result = 0;
  uint32_t ram_bytes = 0x40000;  // largest partition a step reads
  int32_t store_sizes_result = 0;
  int32_t carve_result = 0;
};

struct StepFaults {
  int verify_fail_type = -1;  // engine failure in the verification of this type
  int update_fail_type = -1;  // engine failure in the update of this type
};

// NAND as blocks of 128 KiB (absent blocks read as erased), with faults by
// absolute block number.
struct FlashDesc {
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  std::set<uint32_t> bad, fail_erase, fail_program;
  // Raw partitions registered before the agent runs: name, first, count.
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> partitions;
};

struct World {
  Units units;
  FlashDesc flash;
  UnitFaults unit_faults;
  PackageDesc package;
  PlanDesc plan;
  StepFaults steps;
  bool erase_fails = false;
  bool bump_fails = false;
  int cut_after_op = 0;       // power cut after the n-th persistent op
};

enum class BootEnd { RETURNED, HARD_RESET, POWER_CUT, CRASH };

struct BootReport {
  BootEnd end = BootEnd::CRASH;
  Units units;               // committed contents after the boot
  bool cache_erased = false;
  std::string console;
  std::vector<std::string> events;
  uint64_t delay_ms = 0;
  int persistent_ops = 0;    // commits and erases that reached flash
  FlashDesc flash;           // the NAND afterwards

  bool has_unit(uint32_t id) const { return units.count(id) != 0; }
  uint32_t word(uint32_t id) const;
  uint32_t status() const { return word(2401); }
  uint32_t boot_flags() const { return word(2301); }
  // The code of the "Fatal error code:" line, 0 when none.
  uint32_t fatal_code() const;
  // Index of the first event starting with `prefix`, -1 when none.
  int find_event(const std::string& prefix) const;
};

// One power-up of run_update over `world` (its package state carries over
// through `world.package.present`; see next_world).
BootReport run_boot(const World& world);
// The world of the next power-up: units and cache as the boot left them,
// the package and images as they were, unit-store faults and cuts cleared.
World next_world(const World& before, const BootReport& after);

// Unit contents helpers.
std::vector<uint8_t> le32(uint32_t v);
std::vector<uint8_t> boot_flags_bytes(uint32_t flags);
// A handset with an update pending: idle status word, boot flags, cancel
// word 0, migration state 0.
World fresh_world();

// ---- inside the child: shared by the fakes ----
World& world();
void record_event(const std::string& event);
// Counts a persistent op; ends the boot when the cut point is reached.
void persistent_op();
void set_cache_erased();
// Ends the boot now with `end`, reporting the fakes' state.
[[noreturn]] void end_boot(BootEnd end);

// Each fake registers how to drop its state; fakes_reset runs them all (a
// new boot, or a new in-process test).
struct FakeReset {
  explicit FakeReset(void (*fn)());
};
void fakes_reset();
// Reported by the fakes that hold them (empty when not linked).
extern std::string* fake_console_text;
extern uint64_t fake_delay_total;

// Runs `body` over `w` in this process; a boot end inside it (fatal path,
// power cut) comes back here. The world's state is then world().
BootReport run_in_process(const World& w, const std::function<void()>& body);
void end_boot_report(BootEnd end);
// Runs `body` over `w` in a forked child: fresh firmware globals.
BootReport run_boot_in_child(const World& w, const std::function<void()>& body);

// Writes `bytes` into the good blocks from `first_block` on, in order.
void flash_put(FlashDesc& flash, uint32_t first_block, const std::vector<uint8_t>& bytes);
