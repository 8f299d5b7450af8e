// The builder checked against the independent decoder over the fixture family.
#include <gtest/gtest.h>

#include "tools/delta_builder/delta_fixtures.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"

namespace {

struct CodecCase {
  DeltaCodec codec;
  const char* name;
};

class FixtureTest : public ::testing::TestWithParam<std::tuple<size_t, CodecCase>> {};

TEST_P(FixtureTest, DecoderGivesTheNewImage) {
  auto fixtures = delta_fixtures();
  const DeltaFixture& fx = fixtures[std::get<0>(GetParam())];
  DeltaBuildOptions opt;
  opt.sector_size = fx.sector_size;
  opt.codec = std::get<1>(GetParam()).codec;
  DeltaBuildResult res = build_delta_ex(fx.old_image, fx.new_image, opt);
  ASSERT_FALSE(res.delta.empty()) << res.error;
  DecodeResult dec = delta_decode(res.delta, fx.old_image);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.image, fx.new_image);
  const DeltaSectionReport& rep = res.report.sections.at(0);
  EXPECT_LE(rep.max_slot_fill, fx.sector_size);
  EXPECT_EQ(dec.sections.at(0).order, rep.order);
}

std::string fixture_name(const ::testing::TestParamInfo<std::tuple<size_t, CodecCase>>& info) {
  return delta_fixtures()[std::get<0>(info.param)].name + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Family, FixtureTest,
                         ::testing::Combine(::testing::Range<size_t>(0, delta_fixtures().size()),
                                            ::testing::Values(CodecCase{DeltaCodec::RAW, "raw"},
                                                              CodecCase{DeltaCodec::LZMA, "lzma"},
                                                              CodecCase{DeltaCodec::LZMA_WHOLE, "lzma_whole"})),
                         fixture_name);

}  // namespace
