// The builder's update order and slot plan applied in place by a model of the
// format's order of writes, with a power cut at every flash write.
#include <gtest/gtest.h>

#include "tools/delta_builder/delta_fixtures.h"
#include "tests/delta_builder/inplace_sim.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"

namespace {

struct Built {
  DeltaBuildResult res;
  DecodeResult dec;
};

// opt is taken by value, so setting the sector size leaves the caller's copy alone. The checks are
// EXPECT because ASSERT works only in functions returning void; a caller must therefore test
// dec.ok itself before using the sections.
Built build(const DeltaFixture& fx, DeltaBuildOptions opt = {}) {
  opt.sector_size = fx.sector_size;
  Built b{build_delta_ex(fx.old_image, fx.new_image, opt), {}};
  EXPECT_FALSE(b.res.delta.empty()) << b.res.error;
  b.dec = delta_decode(b.res.delta, fx.old_image);
  EXPECT_TRUE(b.dec.ok) << b.dec.error;
  return b;
}

class InplaceTest : public ::testing::TestWithParam<size_t> {};

TEST_P(InplaceTest, EveryPowerCutResumesToTheNewImage) {
  const DeltaFixture fx = delta_fixtures()[GetParam()];
  Built b = build(fx);
  ASSERT_TRUE(b.dec.ok);
  const DecodedSection& sec = b.dec.sections.at(0);
  // The uncut run proves the plan itself and supplies the write count that bounds the cuts below.
  InplaceSim clean(sec, fx.old_image, fx.new_image);
  ASSERT_TRUE(clean.run());
  ASSERT_EQ(clean.image(), fx.new_image);
  const uint64_t writes = clean.writes();
  // Each sector in the order costs at least one write.
  EXPECT_GE(writes, sec.order.size());

  uint64_t covered = 0;
  for (uint64_t cut = 0; cut < writes; ++cut)
    for (CutMode mode : {CutMode::NOT_DONE, CutMode::DONE, CutMode::TORN, CutMode::ERASED}) {
      // A fresh model for each cut and mode, so no state leaks between cases: 10 writes would give
      // 40 of them.
      InplaceSim sim(sec, fx.old_image, fx.new_image);
      ASSERT_FALSE(sim.run(cut, mode)) << "cut " << cut;
      // The same object runs again without a cut, so it must resume from whatever the interrupted
      // run left behind.
      ASSERT_TRUE(sim.run()) << "cut " << cut;
      ASSERT_EQ(sim.image(), fx.new_image) << "cut " << cut << " mode " << static_cast<int>(mode);
      ++covered;
    }
  EXPECT_EQ(covered, 4 * writes);

  // Double cuts: a second cut a few writes into the resumed run.
  for (uint64_t cut = 0; cut < writes; cut += 3) {
    InplaceSim sim(sec, fx.old_image, fx.new_image);
    ASSERT_FALSE(sim.run(cut, CutMode::TORN));
    // The second cut is placed from the write count after the first one. Near the end the resumed
    // run may finish before reaching it, so both results are allowed, and only an unfinished run
    // is started a third time.
    bool finished = sim.run(sim.writes() + 1, CutMode::TORN);
    if (!finished) {
      ASSERT_TRUE(sim.run());
    }
    ASSERT_EQ(sim.image(), fx.new_image) << "double cut from " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Family, InplaceTest, ::testing::Range<size_t>(0, delta_fixtures().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return delta_fixtures()[i.param].name; });

}  // namespace
