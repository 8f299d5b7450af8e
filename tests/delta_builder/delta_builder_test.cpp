// The builder checked against the independent decoder over the fixture family.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tools/delta_builder/delta_fixtures.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"

namespace {

struct CodecCase {
  DeltaCodec codec;
  // It becomes the end of a generated test name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
};

// The parameter holds an index into delta_fixtures(), not the fixture, so each test builds its own
// images.
class FixtureTest : public ::testing::TestWithParam<std::tuple<size_t, CodecCase>> {};

TEST_P(FixtureTest, DecoderGivesTheNewImage) {
  auto fixtures = delta_fixtures();
  // The reference points into the local fixtures, which must stay alive as long as fx is used.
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
  // The decoder gets only the delta and the old image, so this ties the report to what the delta
  // really carries.
  EXPECT_EQ(dec.sections.at(0).order, rep.order);
}

std::string fixture_name(const ::testing::TestParamInfo<std::tuple<size_t, CodecCase>>& info) {
  return delta_fixtures()[std::get<0>(info.param)].name + "_" + std::get<1>(info.param).name;
}

// Range leaves out its end, so the indices run from 0 to size - 1; with three codecs, N fixtures
// give 3N tests.
INSTANTIATE_TEST_SUITE_P(Family, FixtureTest,
                         ::testing::Combine(::testing::Range<size_t>(0, delta_fixtures().size()),
                                            ::testing::Values(CodecCase{DeltaCodec::RAW, "raw"},
                                                              CodecCase{DeltaCodec::LZMA, "lzma"},
                                                              CodecCase{DeltaCodec::LZMA_WHOLE, "lzma_whole"})),
                         fixture_name);

}  // namespace

namespace {

// Each byte of a valid delta changed in turn (its signature made good again):
// the decoder refuses the delta or still gives exactly the new image, and
// never reads out of bounds.
TEST(DeltaDecoder, CorruptedBytes) {
  const DeltaFixture fx = delta_fixtures()[0];
  for (DeltaCodec codec : {DeltaCodec::RAW, DeltaCodec::LZMA}) {
    DeltaBuildOptions opt;
    opt.sector_size = fx.sector_size;
    opt.codec = codec;
    const std::vector<uint8_t> delta = build_delta(fx.old_image, fx.new_image, opt);
    ASSERT_FALSE(delta.empty());
    uint32_t refused = 0;
    // Bytes 0 to 3 hold the signature, which is computed anew below, so the damage starts at byte
    // 4.
    for (size_t i = 4; i < delta.size(); ++i) {
      std::vector<uint8_t> d = delta;
      // One bit flips per byte, and its position moves with the index: byte 13 gives 13 % 8 = 5, a
      // mask of 0x20.
      d[i] ^= static_cast<uint8_t>(1u << (i % 8));
      uint32_t sig = static_cast<uint32_t>(crc32(0, d.data() + 4, static_cast<uInt>(d.size() - 4)));
      // The CRC goes back lowest byte first. With a stale signature the decoder could refuse on
      // that alone, and its later checks would go untested.
      for (int b = 0; b < 4; ++b) d[b] = static_cast<uint8_t>(sig >> (8 * b));
      DecodeResult dec = delta_decode(d, fx.old_image);
      if (!dec.ok)
        ++refused;
      else
        EXPECT_EQ(dec.image, fx.new_image) << "byte " << i;
    }
    // Integer arithmetic, multiplied before dividing: with 1000 bytes after the signature the
    // bound is 900, so at least 901 changes must be refused.
    EXPECT_GT(refused, (delta.size() - 4) * 9 / 10);
  }
}

}  // namespace
