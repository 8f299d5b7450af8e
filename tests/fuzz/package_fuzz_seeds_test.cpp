// The fuzz body over seeds that fotapack builds, and over each of them cut
// short and with single bytes changed, as an ordinary test.
#include <gtest/gtest.h>

#include "tests/fuzz/package_fuzz_body.h"
#include "tools/fotapack/fotapack.h"

namespace {

std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t layout : {0u, 1u}) {
    fotapack::Spec s;
    s.layout = layout;
    fotapack::Component a;
    a.image_type = 2;
    a.delta = std::vector<uint8_t>(64, 0x22);
    a.target_size = 0x1000;
    fotapack::Component e;
    e.image_type = 6;
    e.delta = std::vector<uint8_t>(16, 0x66);
    s.components = {a, e};
    s.pre_xml = {1};
    s.version_xml = fotapack::version_xml("SW", "EU", "R1");
    s.post_xml = {2};
    s.signature = std::vector<uint8_t>(16, 0x5A);
    out.push_back(fotapack::build(s).image);
  }
  const std::string xml = fotapack::version_xml("A", "B", "C");
  out.emplace_back(xml.begin(), xml.end());
  return out;
}

TEST(PackageFuzzSeeds, RunClean) {
  for (const auto& seed : seeds()) {
    ASSERT_EQ(package_fuzz_one(seed.data(), seed.size()), 0);
    for (size_t cut = 0; cut < seed.size(); cut += 7) package_fuzz_one(seed.data(), cut);
    for (size_t i = 0; i < seed.size(); ++i) {
      auto m = seed;
      m[i] ^= 0xA5;
      package_fuzz_one(m.data(), m.size());
    }
  }
}

}  // namespace
