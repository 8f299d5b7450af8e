// Code-reference fix-ups through the whole image core: moved ARM code whose
// branches the delta does not spell out, rebuilt sector by sector at
// several sector sizes, both codecs and both read models.
#include <gtest/gtest.h>

#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/fixup_fixture.h"
#include "tests/engine_image/image_harness.h"

using namespace image_test;
using engine_test::ReadModel;

namespace {

constexpr uint32_t kSmallBlock = 512, kBlocks = 40;

TEST(FixupApply, MovedArmCodeComesOutExact) {
  for (uint32_t sz : {512u, 1024u, 2048u})
    for (uint8_t codec : {0x00, 0x01})
      for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
        SCOPED_TRACE(testing::Message() << "sector " << sz << " codec " << int(codec) << " " << read_model_name(m));
        FixupFixture fx = moved_arm_code(sz, sz + codec);
        ASSERT_GT(fx.fixed, 300u);
        fx.spec.codec = codec;
        const Delta d = write_delta(fx.spec);
        Target t = target_with(fx.spec.old_image, kBlocks, kSmallBlock);
        RunResult r = run_engine(d.bytes, t, OP_UPDATE, m, kSmallBlock);
        ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
        EXPECT_TRUE(image_equals(t, fx.spec.new_image));
        // A second run finds every position new.
        r = run_engine(d.bytes, t, OP_UPDATE, m, kSmallBlock);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
      }
}

TEST(FixupApply, KeptCodeWithTheXorBackup) {
  for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
    SCOPED_TRACE(read_model_name(m));
    FixupFixture fx = kept_arm_code(11);
    ASSERT_GT(fx.fixed, 100u);
    fx.spec.extra_flags = IUF_IFS;
    const Delta d = write_delta(fx.spec);
    Target t = target_with(fx.spec.old_image, kBlocks, kSmallBlock);
    const RunResult r = run_engine(d.bytes, t, OP_UPDATE, m, kSmallBlock);
    ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
    EXPECT_TRUE(image_equals(t, fx.spec.new_image));
  }
}

// The same runs with every FixupEntry "nothing to fix": the branches keep
// their old distances, and the first sector holding one fails its
// signature before it is written.
TEST(FixupApply, WithoutTheFixupsTheSignatureCheckStopsTheRun) {
  FixupFixture fx = moved_arm_code(1024, 7);
  std::vector<uint8_t>& head = fx.spec.code_tables;
  // Behind the lists (4 bytes), L1 L2 L3 (12) and L1 bytes (7): the kinds.
  for (size_t k = 4 + 12 + 7; k < 4 + 12 + 7 + 3; k++) head[k] = 6;
  const Delta d = write_delta(fx.spec);
  Target t = target_with(fx.spec.old_image, kBlocks, kSmallBlock);
  const RunResult r = run_engine(d.bytes, t, OP_UPDATE, ReadModel::kSeesWrites, kSmallBlock);
  EXPECT_EQ(r.result, ENGINE_ERR_SECTOR_SIG);
  EXPECT_LT(r.target_writes, fx.spec.new_image.size() / kSmallBlock);
  EXPECT_FALSE(image_equals(t, fx.spec.new_image));
}

}  // namespace
