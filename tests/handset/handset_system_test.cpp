// The whole update end to end on the simulated handset: the demo handset
// (the ARM demo programs, a generated file system) and the small one boot
// from reset until the status word reads done after a normal reboot; every
// partition then equals its target, the package is erased and the unit
// store holds exactly what it should.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "sim/fotasim/fotasim_update.h"
#include "tools/handset/handset.h"

namespace {

struct Case {
  const char* name;
  bool small;
  uint32_t fs_files;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HandsetUpdate : public testing::TestWithParam<Case> {};

TEST_P(HandsetUpdate, EveryPartitionReachesItsTarget) {
  const Case& c = GetParam();
  handset::Spec spec;
  handset::Made made;
  std::string error;
  const std::string board = ::testing::TempDir() + "handset_" + c.name + "_" + std::to_string(getpid()) + ".sim";
  ASSERT_TRUE(handset::demo_spec(FOTASIM_DEMO_IMAGES, FOTASIM_TEST_KEY, c.fs_files, c.small, &spec, &error) &&
              handset::make_handset(spec, board, &made, &error))
      << error;
  const handset::Expected expected = handset::expected_after_update(spec);
  ASSERT_EQ(expected.partitions.size(), 7u);  // six image types, both UA slots
  const auto before = fotasim_partition_crcs(board, spec, expected);

  SimBoardConfig config;
  config.values["bootloader.public_key"] = FOTASIM_TEST_PUB;
  const UpdateRun run = fotasim_run_update(board, config, 20);
  ASSERT_TRUE(run.done) << run.error << "\n" << (run.boots.empty() ? "" : run.boots.back().result.console);
  EXPECT_EQ(run.boots.back().status, 0xFF000001u);
  EXPECT_EQ(run.boots.back().result.restart_reason, FOTASIM_NORMAL_REASON);
  EXPECT_GT(run.programs(), 0u);
  EXPECT_GT(run.erases(), 0u);

  const HandsetCheck check = fotasim_check_handset(board, spec, expected, before);
  EXPECT_TRUE(check.ok()) << check.describe();
  for (const PartitionCheck& p : check.partitions) {
    EXPECT_TRUE(p.equal) << p.name;
    EXPECT_EQ(p.after, p.target) << p.name;
    // Only the UA's old slot keeps its image; every other one changed.
    if (p.name != "fota0") {
      EXPECT_NE(p.before, p.after) << p.name;
    }
  }
  EXPECT_TRUE(check.package_erased);
  handset::Units units;
  ASSERT_TRUE(handset::read_units(board, &units, &error)) << error;
  EXPECT_EQ(units, expected.units);
  EXPECT_EQ(handset::le32(units.at(2401)), 0xFF000001u);  // done, slot fota1
  EXPECT_EQ(handset::le32(units.at(2301)), 0x100001u);    // normal boot next
  EXPECT_EQ(units.count(32401), 0u);                       // no engine error
  std::remove(board.c_str());
}

INSTANTIATE_TEST_SUITE_P(Handsets, HandsetUpdate,
                         testing::Values(Case{"demo", false, 40}, Case{"small", true, 8}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
