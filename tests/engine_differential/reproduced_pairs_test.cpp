// Pairs on which the engine once failed, as the differential run found them:
// each applies exactly with every read model, and the partition it leaves
// is found complete by a second run.
#include <gtest/gtest.h>

#include <random>

#include "engine/image/update_image.h"
#include "tests/engine_differential/program_images.h"
#include "tests/engine_image/image_harness.h"
#include "tests/engine_support/test_bytes.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_fixtures.h"

using namespace image_test;
using engine_test::mixed_bytes;
using engine_test::ReadModel;

namespace {

void expect_applies(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                    const DeltaBuildOptions& o, uint32_t block) {
  const DeltaBuildResult b = build_delta_ex(old_image, new_image, o);
  ASSERT_FALSE(b.delta.empty()) << b.error;
  const uint32_t blocks = static_cast<uint32_t>((std::max(old_image.size(), new_image.size()) + block - 1) / block) + 1;
  for (ReadModel m : {ReadModel::kSeesWrites, ReadModel::kSnapshot}) {
    SCOPED_TRACE(engine_test::read_model_name(m));
    Target t = target_with(old_image, blocks, block);
    RunResult r = run_engine(b.delta, t, OP_UPDATE, m, block);
    ASSERT_EQ(r.result, 0u) << engine_test::port().trace_text();
    EXPECT_TRUE(image_equals(t, new_image));
    r = run_engine(b.delta, t, OP_UPDATE, m, block);
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(image_equals(t, new_image));
  }
}

// A buffered LZMA literal stream whose last partial buffer is decoded after
// the input callback has handed over every compressed byte.
TEST(ReproducedPairs, BufferedLzmaStreamOwingOutputAfterItsLastInput) {
  const std::vector<uint8_t> old_image = fixture_bytes(200000, 1);
  const std::vector<uint8_t> new_image =
      cat({slice(old_image, 0, 50000), mixed_bytes(0, 8193), slice(old_image, 50000, old_image.size())});
  for (DeltaCodec codec : {DeltaCodec::LZMA, DeltaCodec::LZMA_WHOLE, DeltaCodec::RAW}) {
    SCOPED_TRACE(static_cast<int>(codec));
    DeltaBuildOptions o;
    o.codec = codec;
    expect_applies(old_image, new_image, o, 0x20000);
  }
}

// Two versions of a generated Thumb program at a 2047-byte sector with one
// buffer: a piece whose last run is a diff run (then its empty closing copy
// run) was once read one run off, and one sector came out wrong while the
// run answered 0.
TEST(ReproducedPairs, PieceEndingInADiffRunAtAnOddSectorSize) {
  std::mt19937 rng(433);
  const differential::Program v1 = differential::random_program(rng, 300, true);
  const differential::Program v2 = differential::next_version(v1, rng);
  const std::vector<uint8_t> old_image = differential::link_program(v1), new_image = differential::link_program(v2);
  ASSERT_EQ(old_image.size(), 34540u);  // the generator still makes the pair it made
  for (bool ifs : {false, true}) {
    SCOPED_TRACE(ifs);
    DeltaBuildOptions o;
    o.sector_size = 2047;
    o.num_buffers = 1;
    o.ifs = ifs;
    expect_applies(old_image, new_image, o, 2047);
  }
}

}  // namespace
