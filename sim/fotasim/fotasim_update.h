// A whole update on a made handset: boots from reset until the status word
// reads done after a normal reboot, then the check of every partition and
// of the unit store against what the update must leave.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/sim_boot.h"
#include "tools/handset/handset.h"

constexpr uint32_t FOTASIM_NORMAL_REASON = 0x77665501;

struct UpdateBoot {
  SimBootResult result;
  uint32_t status = 0;  // unit 2401 after the boot (0 when unreadable)
  uint64_t programs = 0, erases = 0, device_ns = 0;
  uint64_t failures = 0;  // programs and erases the NAND model failed
};

struct UpdateRun {
  std::vector<UpdateBoot> boots;
  bool done = false;   // the status word reads done and the last reboot was normal
  std::string error;   // why not, when not
  uint64_t programs() const;
  uint64_t erases() const;
  uint64_t device_ns() const;
  uint64_t sim_ns() const;
  uint64_t failures() const;
};

// Boots `board` with `config` until done, at most `max_boots` times; stops
// early on a fatal or error outcome, a crash or a time limit. `each` sees
// every boot as it ends.
UpdateRun fotasim_run_update(const std::string& board, const SimBoardConfig& config, uint32_t max_boots,
                             const std::function<void(uint32_t, const UpdateBoot&)>& each = nullptr);
// The same with the settings of each boot (counted from 0) from `config_for`.
UpdateRun fotasim_run_update_each(const std::string& board, const std::function<SimBoardConfig(uint32_t)>& config_for,
                                  uint32_t max_boots,
                                  const std::function<void(uint32_t, const UpdateBoot&)>& each = nullptr);

struct PartitionCheck {
  std::string name;
  uint32_t length = 0;   // bytes of the target image
  uint32_t before = 0;   // CRC-32 of the first `length` bytes before the update
  uint32_t after = 0;
  uint32_t target = 0;
  bool equal = false;    // the partition reads back starting with its target
};

// A handset's flash as the firmware reads it (every partition through the
// NAND driver: marked blocks skipped, ECC checked) and a CRC-32 of every
// raw block (main and spare bytes).
struct FlashState {
  handset::DriverReads reads;
  std::vector<uint32_t> raw_block_crcs;
};
// False with *error set when the board cannot be read.
bool fotasim_read_state(const std::string& board, const handset::Spec& spec, FlashState* state, std::string* error);

// What a recovered handset is held against besides its targets.
struct CheckBasis {
  // The handset before the update: every partition the update does not
  // write reads back the same, and every raw block outside the updated
  // partitions, "cache" and the unit store's area is unchanged.
  const FlashState* before = nullptr;
  // The same handset after an update without faults: each updated
  // partition reads back the same over its whole length.
  const FlashState* clean = nullptr;
};

struct HandsetCheck {
  std::vector<PartitionCheck> partitions;  // every partition with a target
  std::vector<std::string> flash_differences;  // against the basis, unreadable pages
  std::vector<std::string> unit_differences;
  bool package_erased = false;
  std::string error;
  bool ok() const;
  std::string describe() const;  // one line per failed check
};

// CRC-32 of each partition's data over the length of its target, for the
// "before" column of the check.
std::map<std::string, uint32_t> fotasim_partition_crcs(const std::string& board, const handset::Spec& spec,
                                                        const handset::Expected& expected);
// Reads the handset as the firmware does and checks it: every partition
// readable over its whole length, each updated one starting with its
// target, "cache" erased, the units exactly as expected, and what `basis`
// names unchanged.
HandsetCheck fotasim_check_handset(const std::string& board, const handset::Spec& spec,
                                   const handset::Expected& expected,
                                   const std::map<std::string, uint32_t>& before = {},
                                   const CheckBasis& basis = {});

// Copies a board file (keeping its holes); false on failure.
bool fotasim_copy_board(const std::string& from, const std::string& to);
