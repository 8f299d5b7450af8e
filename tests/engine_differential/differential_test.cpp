// A few hundred random cases of the image core against the builder's
// decoder, in shards so that they run in parallel. A failing case is saved
// under DIFFERENTIAL_FAILURE_DIR/seed-N for replay with fota-delta and
// fota-apply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/engine_differential/differential_case.h"

using namespace differential;

namespace {

constexpr uint64_t kShardSeeds = 30;

class DifferentialShard : public testing::TestWithParam<uint64_t> {};

TEST_P(DifferentialShard, EngineMatchesDecoderOrRefusesBeforeAnyWrite) {
  uint64_t applied = 0, refused = 0;
  for (uint64_t seed = GetParam() * kShardSeeds; seed < (GetParam() + 1) * kShardSeeds; seed++) {
    const Case c = make_case(seed, Scale::kQuick);
    const Outcome o = run_case(c);
    if (o.verdict == Verdict::kFailed) {
      const std::string dir = std::string(DIFFERENTIAL_FAILURE_DIR) + "/seed-" + std::to_string(seed);
      mkdir(DIFFERENTIAL_FAILURE_DIR, 0777);
      mkdir(dir.c_str(), 0777);
      ADD_FAILURE() << describe(c) << "\n" << o.detail << "\n"
                    << (save_case(dir, c, o) ? "saved in " : "could not save in ") << dir;
    }
    applied += o.verdict == Verdict::kApplied;
    refused += o.verdict != Verdict::kApplied && o.verdict != Verdict::kFailed;
  }
  // The draw must mostly make cases that run to the end.
  EXPECT_GE(applied, kShardSeeds * 2 / 3) << refused << " of " << kShardSeeds << " refused";
}

INSTANTIATE_TEST_SUITE_P(Seeds, DifferentialShard, testing::Range<uint64_t>(0, 10));

}  // namespace
