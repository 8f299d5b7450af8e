// The builder's fixture family and its options, applied by the engine.
#include <gtest/gtest.h>

#include "engine/image/update_image.h"
#include "tests/engine_image/builder_matrix.h"
#include "tests/engine_image/image_harness.h"

using namespace image_test;
using engine_test::ReadModel;

namespace {

constexpr uint32_t kSmallBlock = 512;

DeltaBuildOptions options_for(const DeltaFixture& f, DeltaCodec codec) {
  DeltaBuildOptions o;
  o.sector_size = f.sector_size;
  o.codec = codec;
  return o;
}

class BuiltApplyTest : public testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltApplyTest, AppliesToTheNewImage) {
  const BuiltCase& c = GetParam();
  const DeltaBuildResult b = build_delta_ex(c.fx.old_image, c.fx.new_image, options_for(c.fx, c.codec));
  ASSERT_FALSE(b.delta.empty()) << b.error;
  Target t = target_with(c.fx.old_image, partition_blocks(c.fx, kSmallBlock), kSmallBlock);
  const RunResult r = run_engine(b.delta, t, OP_UPDATE, c.model, kSmallBlock);
  ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
  EXPECT_TRUE(image_equals(t, c.fx.new_image));
  // One write per entry of the section's order: comparing the images alone would not notice a
  // sector written twice.
  EXPECT_EQ(r.target_writes, b.report.sections[0].order.size());
}

// Three codecs by two read models for every fixture. built_case_name must give each combination a
// distinct name, which gtest requires.
INSTANTIATE_TEST_SUITE_P(Family, BuiltApplyTest,
                         testing::ValuesIn(built_cases({DeltaCodec::RAW, DeltaCodec::LZMA, DeltaCodec::LZMA_WHOLE})),
                         [](const testing::TestParamInfo<BuiltCase>& i) { return built_case_name(i.param); });

// Builder options: each set applied to one fixture over both read models.
struct OptionCase {
  std::string name;
  DeltaBuildOptions options;
  // Result wanted from the first run; any value but 0 skips the image checks and the second run.
  EngineError expect;
};

std::vector<OptionCase> option_cases() {
  std::vector<OptionCase> v;
  DeltaBuildOptions base;
  // One sector is one block of kSmallBlock here; a case that sets its own sector size changes that
  // ratio.
  base.sector_size = 512;
  {
    DeltaBuildOptions o = base;
    // Two cuts make three sections: bytes 0 to 2047, 2048 to 3071, and 3072 to the end. Both cuts
    // are multiples of the 512-byte sector.
    o.section_splits = {2048, 3072};
    v.push_back({"three_sections", o, 0});
  }
  {
    DeltaBuildOptions o = base;
    o.excluded = {{600, 600, 40}, {0xFFFFFFFF, 2000, 16}};
    v.push_back({"excluded_ranges", o, 0});
  }
  {
    DeltaBuildOptions o = base;
    // Counted in 512-byte units: 20 and 21 are bytes 10240 to 11263, inside the 32-block target
    // that OptionTest builds.
    o.internal_buffers = {20, 21};
    v.push_back({"internal_buffers", o, 0});
  }
  {
    DeltaBuildOptions o = base;
    o.internal_buffers = {20, 21};
    o.data_slot = 2;
    v.push_back({"data_in_internal_buffer", o, 0});
  }
  {
    DeltaBuildOptions o = base;
    o.backup_tag = true;
    v.push_back({"backup_tag", o, 0});
  }
  {
    DeltaBuildOptions o = base;
    // Replaces the base's 512, so that each sector spans two blocks of the port.
    o.sector_size = 1024;
    v.push_back({"two_blocks_per_sector", o, 0});
  }
  {
    DeltaBuildOptions o = base;
    o.ifs = true;
    v.push_back({"xor_backup", o, 0});
  }
  {
    DeltaBuildOptions o = base;
    o.ifs = true;
    o.backup_tag = true;
    v.push_back({"xor_backup_tag", o, 0});
  }
  return v;
}

class OptionTest : public testing::TestWithParam<OptionCase> {};

// Each read model starts from a fresh old image. The second run gets the same delta over the
// already updated flash, and must answer 0 and leave the new image as it is; applying the pieces
// again to the new bytes could spoil it.
TEST_P(OptionTest, AppliesAndResumesAsComplete) {
  const DeltaFixture f = delta_fixtures()[0];
  const DeltaBuildResult b = build_delta_ex(f.old_image, f.new_image, GetParam().options);
  ASSERT_FALSE(b.delta.empty()) << b.error;
  for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
    Target t = target_with(f.old_image, 32, kSmallBlock);
    RunResult r = run_engine(b.delta, t, OP_UPDATE, m, kSmallBlock);
    ASSERT_EQ(r.result, GetParam().expect) << engine_test::port().trace_text();
    if (GetParam().expect) continue;
    EXPECT_TRUE(image_equals(t, f.new_image));
    r = run_engine(b.delta, t, OP_UPDATE, m, kSmallBlock);
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(image_equals(t, f.new_image));
  }
}

INSTANTIATE_TEST_SUITE_P(Options, OptionTest, testing::ValuesIn(option_cases()),
                         [](const testing::TestParamInfo<OptionCase>& i) { return i.param.name; });

TEST(BuiltInternalBuffers, AreWipedAndTheBackupAddressesNeverWrittenAsBlocks) {
  const DeltaFixture f = delta_fixtures()[1];
  DeltaBuildOptions o;
  o.sector_size = 512;
  o.internal_buffers = {20, 21};
  o.data_slot = 2;
  const DeltaBuildResult b = build_delta_ex(f.old_image, f.new_image, o);
  ASSERT_FALSE(b.delta.empty()) << b.error;
  Target t = target_with(f.old_image, 32, kSmallBlock);
  // The fill gives the 0xFF check below its meaning: a buffer that the run never erased would
  // still hold 0x11.
  std::fill(t.flash.begin() + 20 * 512, t.flash.begin() + 22 * 512, 0x11);
  const RunResult r = run_engine(b.delta, t, OP_UPDATE, ReadModel::kSeesWrites, kSmallBlock);
  ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
  EXPECT_TRUE(image_equals(t, f.new_image));
  for (uint32_t i = 20 * 512; i < 22 * 512; i++) ASSERT_EQ(t.flash[i], 0xFF) << i;
  // Block writes land on image sectors and the internal buffers only.
  const uint32_t image_end = static_cast<uint32_t>(std::max(f.old_image.size(), f.new_image.size()));
  for (const auto& c : engine_test::port().calls) {
    if (c.fn == "VN_WriteBlock") {
      // Rejects a block write that starts between the end of the longer image and byte 10240,
      // where the first internal buffer begins.
      EXPECT_TRUE(c.address < image_end || c.address >= 20 * 512) << c.address;
    }
  }
}

}  // namespace
