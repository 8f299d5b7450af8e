// The check after an update reads the handset the way the firmware does and
// holds it against its targets, the handset before and the update without
// faults: a fault planted in a board or in a reference must show, and a
// handset updated cleanly must pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "sim/core/sim_board_file.h"
#include "sim/fotasim/fotasim_update.h"
#include "sim/nand/sim_nand_internal.h"
#include "tools/handset/handset.h"

namespace {

struct Updated {
  handset::Spec spec;
  handset::Expected expected;
  std::string board;
  FlashState before, clean;
};

// One small handset updated once; each case works on a copy of its board.
const Updated& updated() {
  static Updated u = [] {
    Updated x;
    handset::Made made;
    std::string error;
    x.board = ::testing::TempDir() + "check_" + std::to_string(getpid()) + ".sim";
    if (!handset::demo_spec(FOTASIM_DEMO_IMAGES, FOTASIM_TEST_KEY, 8, true, &x.spec, &error) ||
        !handset::make_handset(x.spec, x.board, &made, &error) || !fotasim_read_state(x.board, x.spec, &x.before, &error))
      ADD_FAILURE() << error;
    x.expected = handset::expected_after_update(x.spec);
    SimBoardConfig config;
    config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
    const UpdateRun run = fotasim_run_update(x.board, config, 20);
    if (!run.done || !fotasim_read_state(x.board, x.spec, &x.clean, &error)) ADD_FAILURE() << run.error << error;
    return x;
  }();
  return u;
}

// XORs `mask` into the raw byte `at` of `page` (main then spare bytes).
void flip(const std::string& board, uint32_t page, uint32_t at, uint8_t mask) {
  SimBoardFile f;
  ASSERT_TRUE(f.open(board));
  uint64_t size = 0;
  uint8_t* nand = f.region("nand", &size);
  ASSERT_NE(nand, nullptr);
  const SimNandFlash flash = SimNandFlash::of_region(nand, size);
  nand[SIM_NAND_HEADER_SIZE + uint64_t(page) * flash.raw_page_size() + at] ^= mask;
}

uint32_t first_page(const handset::Spec& spec, const char* partition) {
  return handset::find_partition(spec, partition)->first_block * SIM_NAND_PAGES_PER_BLOCK;
}

TEST(HandsetCheck, FaultsShowWhereverTheyAre) {
  const Updated& u = updated();
  const handset::Spec& spec = u.spec;
  struct Case {
    const char* name;
    std::function<void(const std::string& board)> on_board;   // planted in the board
    std::function<void(FlashState* before, FlashState* clean)> on_basis;  // or in a reference
    const char* shows;  // "" for a handset that must pass
  } cases[] = {
      {"clean", nullptr, nullptr, ""},
      {"torn page in a partition the update does not write",
       [&](const std::string& b) { flip(b, first_page(spec, "system") + 3, 100, 0x10); }, nullptr,
       "system: page "},
      {"torn page behind an image's target",
       [&](const std::string& b) {
         const handset::Partition* p = handset::find_partition(spec, "boot");
         flip(b, (p->first_block + p->blocks - 1) * SIM_NAND_PAGES_PER_BLOCK + 60, 7, 0x01);
       },
       nullptr, "boot: page "},
      {"a byte of an updated image", [&](const std::string& b) { flip(b, first_page(spec, "dsp1"), 40, 0x04); },
       nullptr, "dsp1: crc"},
      {"a block outside every partition", [&](const std::string& b) { flip(b, 3 * SIM_NAND_PAGES_PER_BLOCK + 9, 2049, 0x80); },
       nullptr, "block 3 outside the update changed"},
      {"a partition the update does not write, against the handset before", nullptr,
       [](FlashState* before, FlashState*) { before->reads.partitions["userdata"].data[5000] ^= 1; },
       "userdata: changed by the update"},
      {"an updated partition behind its target, against the clean update", nullptr,
       [](FlashState*, FlashState* clean) {
         std::vector<uint8_t>& d = clean->reads.partitions["amss"].data;
         d[d.size() - 10] ^= 1;
       },
       "amss: differs from the update without faults"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string board = u.board + ".case";
    ASSERT_TRUE(fotasim_copy_board(u.board, board));
    FlashState before = u.before, clean = u.clean;
    if (c.on_board) c.on_board(board);
    if (c.on_basis) c.on_basis(&before, &clean);
    const HandsetCheck check = fotasim_check_handset(board, spec, u.expected, {}, CheckBasis{&before, &clean});
    if (c.shows[0] == 0) {
      EXPECT_TRUE(check.ok()) << check.describe();
    } else {
      EXPECT_FALSE(check.ok());
      EXPECT_NE(check.describe().find(c.shows), std::string::npos) << check.describe();
    }
    std::remove(board.c_str());
  }
}

TEST(HandsetCheck, TheDriverReadSkipsMarkedBlocksAndReadsEveryPartitionWhole) {
  const Updated& u = updated();
  for (const handset::Partition& p : u.spec.partitions) {
    const handset::DriverRead& r = u.clean.reads.partitions.at(p.name);
    EXPECT_EQ(r.data.size(), uint64_t(p.blocks) * SIM_NAND_PAGES_PER_BLOCK * 2048) << p.name;
    EXPECT_EQ(r.unreadable_page, -1) << p.name;
  }
  // A marked block drops out of the read, as the firmware skips it.
  const std::string board = u.board + ".marked";
  ASSERT_TRUE(fotasim_copy_board(u.board, board));
  const handset::Partition* system = handset::find_partition(u.spec, "system");
  flip(board, system->first_block * SIM_NAND_PAGES_PER_BLOCK, 2048, 0xFF);  // mark byte 0 (stored inverted)
  FlashState now;
  std::string error;
  ASSERT_TRUE(fotasim_read_state(board, u.spec, &now, &error)) << error;
  EXPECT_EQ(now.reads.partitions.at("system").marked_blocks, 1u);
  EXPECT_EQ(now.reads.partitions.at("system").data.size(), uint64_t(system->blocks - 1) * SIM_NAND_PAGES_PER_BLOCK * 2048);
  std::remove(board.c_str());
}

}  // namespace
