// The delta builder's fixture family on the engine: deltas made by the
// builder (written apart from the engine), applied over the test port.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_fixtures.h"
#include "tests/engine_support/test_port.h"

namespace image_test {

struct BuiltCase {
  DeltaFixture fx;
  DeltaCodec codec;
  engine_test::ReadModel model;
};

std::vector<BuiltCase> built_cases(const std::vector<DeltaCodec>& codecs);
std::string built_case_name(const BuiltCase& c);
inline void PrintTo(const BuiltCase& c, std::ostream* os) { *os << built_case_name(c); }
// Blocks of the test partition for a fixture (room behind both images).
uint32_t partition_blocks(const DeltaFixture& f, uint32_t block);

}  // namespace image_test
