// The fuzz target's body over its seeds (the builder's package and every
// malformed variant, plus a few truncations), as an ordinary test.
#include <gtest/gtest.h>

#include "tools/dp_builder/dp_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> delta_head() {
  std::vector<uint8_t> d(100, 0);
  d[8] = 0x5C;  // version 62300
  d[9] = 0xF3;
  d[12] = 0x2A;  // scout version 62250
  d[13] = 0xF3;
  return d;
}

TEST(DpFuzzSeeds, RunCleanly) {
  dp_builder::ComponentSpec spec;
  spec.delta = delta_head();
  spec.old_size = spec.new_size = 0x3000;
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(dp_builder::build_package(spec));
  for (dp_builder::Malform m : dp_builder::all_malforms()) {
    dp_builder::BuildOptions o;
    o.malform = m;
    seeds.push_back(dp_builder::build_package(spec, o));
  }
  const std::vector<uint8_t> good = seeds[0];
  for (size_t cut : {size_t{0}, size_t{3}, size_t{20}, size_t{84}, good.size() / 2, good.size() - 1})
    seeds.emplace_back(good.begin(), good.begin() + static_cast<long>(cut));
  for (const std::vector<uint8_t>& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
