// update_image end to end over the engine test port, on hand-made deltas.
#include <gtest/gtest.h>

#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/delta_writer.h"
#include "tests/engine_image/fixtures.h"
#include "tests/engine_image/image_harness.h"

using namespace image_test;
using engine_test::ReadModel;

namespace {

// With kBlock this gives a partition of 0x8000 bytes, which each single-section image has to fit
// into.
constexpr uint32_t kBlocks = 8;

struct Case {
  Fixture fx;
  uint8_t codec;
  ReadModel model;
};

// GoogleTest finds this by argument lookup when it prints a parameter. The cast to int makes the
// codec come out as a number, not as a raw character.
void PrintTo(const Case& c, std::ostream* os) { *os << c.fx.name << "/" << int(c.codec); }

// Crosses each fixture with three codecs and two read models, so one fixture yields six cases.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const Fixture& f : hand_fixtures())
    for (uint8_t codec : {0x00, 0x01, 0x81})
      for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) cases.push_back({f, codec, m});
  return cases;
}

// Fixture, codec and read model together keep the names apart, as GoogleTest needs unique ones.
// The codec is in decimal: 0x81 becomes "_codec129".
std::string case_name(const testing::TestParamInfo<Case>& i) {
  return i.param.fx.name + "_codec" + std::to_string(i.param.codec) + "_" + read_model_name(i.param.model);
}

class ApplyTest : public testing::TestWithParam<Case> {};

TEST_P(ApplyTest, UpdateGivesNewImageAndResumesAsComplete) {
  DeltaSpec spec = GetParam().fx.spec;
  spec.codec = GetParam().codec;
  const Delta d = write_delta(spec);
  Target t = target_with(spec.old_image, kBlocks);
  RunResult r = run_engine(d.bytes, t, OP_UPDATE, GetParam().model);
  ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
  EXPECT_TRUE(image_equals(t, spec.new_image));
  // One write per block, rounded up: three sectors of 0x1000 give (0x3000 + 0xFFF) / 0x1000 = 3.
  // Backup writes are counted apart and don't enter here.
  EXPECT_EQ(r.target_writes, (d.order_count * 0x1000 + kBlock - 1) / kBlock);

  // A second run finds every position new and writes nothing.
  r = run_engine(d.bytes, t, OP_UPDATE, GetParam().model);
  // The target still holds the flash and backup of the first run, so this run meets a finished
  // update, not a fresh partition.
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
  EXPECT_TRUE(image_equals(t, spec.new_image));
}

TEST_P(ApplyTest, DryRunAndScoutWriteNothing) {
  DeltaSpec spec = GetParam().fx.spec;
  spec.codec = GetParam().codec;
  const Delta d = write_delta(spec);
  // Only the dry run gets MODE_NO_FLASH_WRITES from prepare_run. For the scout the flag is 0, so
  // its zero writes come from the Op itself. Each Op starts on a fresh target.
  for (uint32_t op : {OP_DRY_RUN, OP_ONLY_SCOUT}) {
    Target t = target_with(spec.old_image, kBlocks);
    const RunResult r = run_engine(d.bytes, t, op, GetParam().model);
    EXPECT_EQ(r.result, 0u) << op << engine_test::port().trace_text();
    EXPECT_EQ(engine_test::port().count("VN_WriteBlock") + engine_test::port().count("VN_WriteBackupBlock"), 0u);
    EXPECT_TRUE(image_equals(t, spec.old_image));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ApplyTest, testing::ValuesIn(all_cases()), case_name);

// Picked by index, so the tests that use it, and the stream offset worked out in the dry run test,
// depend on the order of hand_fixtures().
DeltaSpec first_fixture() { return hand_fixtures()[1].spec; }

TEST(UpdateImage, OnlyScoutOnNewImageIsNotTheOldVersion) {
  const DeltaSpec spec = first_fixture();
  const Delta d = write_delta(spec);
  Target t = target_with(spec.new_image, kBlocks);
  // The scout alone answers 0 just for the old image; an image that is already new is an error
  // here, while OP_UPDATE takes it as complete.
  EXPECT_EQ(run_engine(d.bytes, t, OP_ONLY_SCOUT).result, ENGINE_ERR_IMAGE_NOT_OLD);
}

TEST(UpdateImage, NoScoutStartsAtPositionZero) {
  const DeltaSpec spec = first_fixture();
  const Delta d = write_delta(spec);
  Target t = target_with(spec.old_image, kBlocks);
  const RunResult r = run_engine(d.bytes, t, OP_NO_SCOUT);
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(image_equals(t, spec.new_image));
}

// A resume block with word 2 = 5 starts the updating pass at ResumePoint 4:
// positions 0 and 1 are taken as written and not touched again.
TEST(UpdateImage, ResumeBlockStartsAtItsResumePoint) {
  const DeltaSpec spec = hand_fixtures()[0].spec;  // order 0, 1, 2
  const Delta d = write_delta(spec);
  Target t = target_with(spec.old_image, kBlocks);
  // Puts the flash into the state that the resume block claims: with order 0, 1, 2 the first two
  // positions are the first two blocks.
  std::copy(spec.new_image.begin(), spec.new_image.begin() + 2 * kBlock, t.flash.begin());
  const uint32_t resume[3] = {0, 0, 5};
  const RunResult r = run_engine(d.bytes, t, OP_UPDATE, ReadModel::kSeesWrites, kBlock, 0, resume);
  EXPECT_EQ(r.result, 0u);
  // Three positions less the two skipped ones leave one write. A start at position 0 would show up
  // here as more writes.
  EXPECT_EQ(r.target_writes, 1u);
  EXPECT_TRUE(image_equals(t, spec.new_image));
}

// The installer's VN_NO_SCOUT turns Op 0 into an update from position 0.
TEST(UpdateImage, NoScoutFlagSkipsTheScout) {
  const DeltaSpec spec = first_fixture();
  const Delta d = write_delta(spec);
  Target t = target_with(spec.old_image, kBlocks);
  const RunResult r = run_engine(d.bytes, t, OP_UPDATE, ReadModel::kSeesWrites, kBlock, VN_NO_SCOUT);
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(image_equals(t, spec.new_image));
  // Without a scout a second run rebuilds position 0 from bytes that are no
  // longer old: the first write's signature check stops it before writing.
  const RunResult again = run_engine(d.bytes, t, OP_NO_SCOUT);
  EXPECT_EQ(again.result, ENGINE_ERR_SECTOR_SIG);
  EXPECT_EQ(again.target_writes, 0u);
  EXPECT_TRUE(image_equals(t, spec.new_image));
}

TEST(UpdateImage, ForeignImageIsRefusedWithoutWrites) {
  const DeltaSpec spec = first_fixture();
  const Delta d = write_delta(spec);
  // Same size as the old image but unrelated content; the fixed seed keeps the bytes the same in
  // every run.
  Target t = target_with(random_bytes(spec.old_image.size(), 77), kBlocks);
  const RunResult r = run_engine(d.bytes, t, OP_UPDATE);
  EXPECT_EQ(r.result, ENGINE_ERR_SOURCE_MISMATCH);
  EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
}

TEST(UpdateImage, DryRunStopsAtTheFirstWrongSector) {
  const DeltaSpec spec = first_fixture();
  Delta d = write_delta(spec);
  // Change one literal byte of stream 0 (the streams start behind the
  // table) so that a rebuilt sector comes out wrong.
  const uint32_t streams = 100 + 1 + 4 * 6;
  d.bytes[streams] ^= 0xFF;
  // Has to come after the changed byte: the test expects the rebuilt sector's signature to fail,
  // so the delta itself must still be accepted.
  reseal(d.bytes);
  Target t = target_with(spec.old_image, kBlocks);
  const RunResult r = run_engine(d.bytes, t, OP_DRY_RUN);
  EXPECT_EQ(r.result, ENGINE_ERR_SECTOR_SIG);
  EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
}

TEST(UpdateImage, MultiSectionDeltaUpdatesEachStretch) {
  TwoStretches s = two_stretches();
  DeltaSpec &a = s.a, &b = s.b;
  // The second section is placed at 4 * 0x1000 = 0x4000, behind the first stretch; these offsets
  // must match how two_stretches() lays out the joined images.
  const std::vector<uint8_t> delta = wrap_sections({write_delta(a).bytes, write_delta(b).bytes}, {0, 4 * kBlock});
  const std::vector<uint8_t>& oldAll = s.old_all;
  const std::vector<uint8_t>& newAll = s.new_all;
  for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
    // Both stretches share one partition of 16 blocks, and the check below compares the whole
    // joined image, so a section written to the wrong place fails it.
    Target t = target_with(oldAll, 2 * kBlocks);
    const RunResult r = run_engine(delta, t, OP_UPDATE, m);
    ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
    EXPECT_TRUE(image_equals(t, newAll));
  }
}

}  // namespace
