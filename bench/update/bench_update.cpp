// The demo update's flash work against its floor: every block whose data
// changes must be erased once and programmed page by page, and the copy of
// the agent's running slot into the other slot is work the update must do;
// everything above that is the price of power-fail safety (block manager
// metadata, backup slots, the unit store). The modeled NAND time is set
// against the time of the floor's operations on the same chip.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/fotasim/fotasim_update.h"
#include "sim/nand/sim_nand.h"
#include "tools/handset/handset.h"

namespace {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = kPage * SIM_NAND_PAGES_PER_BLOCK;

struct Floor {
  uint64_t erases = 0;
  uint64_t programs = 0;
};

// Blocks and pages of `next` that differ from `prev` (missing bytes read as
// erased).
void add_changes(const std::vector<uint8_t>& prev, const std::vector<uint8_t>& next, Floor* f) {
  const size_t blocks = (next.size() + kBlock - 1) / kBlock;
  for (size_t b = 0; b < blocks; b++) {
    bool changed = false;
    for (size_t i = b * kBlock; i < std::min(next.size(), (b + 1) * kBlock) && !changed; i++)
      changed = next[i] != (i < prev.size() ? prev[i] : 0xFF);
    if (!changed) continue;
    f->erases++;
    const size_t bytes = std::min<size_t>(kBlock, next.size() - b * kBlock);
    f->programs += (bytes + kPage - 1) / kPage;
  }
}

}  // namespace

int main() {
  handset::Spec spec;
  std::string error;
  if (!handset::demo_spec(FOTASIM_DEMO_IMAGES, FOTASIM_TEST_KEY, 8, false, &spec, &error)) {
    std::fprintf(stderr, "demo handset: %s\n", error.c_str());
    return 1;
  }
  const std::string board = "bench_update.sim";
  handset::Made made;
  if (!handset::make_handset(spec, board, &made, &error)) {
    std::fprintf(stderr, "make handset: %s\n", error.c_str());
    return 1;
  }
  SimBoardConfig config;
  config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  const UpdateRun run = fotasim_run_update(board, config, 20);
  if (!run.done) {
    std::fprintf(stderr, "update did not finish: %s\n", run.error.c_str());
    return 1;
  }

  Floor floor;
  for (const auto& [type, pair] : spec.images) {
    // The agent's new image goes to the other slot, which first receives a
    // copy of the running one during the verification.
    if (type == handset::IT_UA) {
      add_changes({}, pair.old_image, &floor);
      add_changes(pair.old_image, pair.new_image, &floor);
    } else if (type == handset::IT_AMSS_FS) {
      add_changes({}, pair.new_image, &floor);  // rebuilt on a blank partition
    } else {
      add_changes(pair.old_image, pair.new_image, &floor);
    }
  }
  const SimNandChipInfo* chip = sim_nand_chip(spec.chip_record);
  const SimNandTiming t = sim_nand_timing(*chip);
  const uint64_t floor_ns = floor.programs * (t.program_ns + kPage * t.byte_transfer_ns) + floor.erases * t.erase_ns;

  std::printf("demo update: %zu boot(s)\n", run.boots.size());
  std::printf("%-16s %12s %12s %8s\n", "", "update", "floor", "ratio");
  std::printf("%-16s %12llu %12llu %8.2f\n", "page programs", static_cast<unsigned long long>(run.programs()),
              static_cast<unsigned long long>(floor.programs),
              floor.programs ? double(run.programs()) / double(floor.programs) : 0.0);
  std::printf("%-16s %12llu %12llu %8.2f\n", "block erases", static_cast<unsigned long long>(run.erases()),
              static_cast<unsigned long long>(floor.erases),
              floor.erases ? double(run.erases()) / double(floor.erases) : 0.0);
  std::printf("%-16s %11.3fs %11.3fs %8.2f\n", "NAND time", run.device_ns() / 1e9, floor_ns / 1e9,
              floor_ns ? double(run.device_ns()) / double(floor_ns) : 0.0);
  std::remove(board.c_str());
  return 0;
}
