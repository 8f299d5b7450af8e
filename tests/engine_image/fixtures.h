// Hand-made update fixtures: an old and a new image with the copy pieces
// that reuse old data, for the delta writer.
#pragma once
#include <string>
#include <vector>

#include "tests/engine_image/delta_writer.h"

namespace image_test {

struct Fixture {
  std::string name;
  DeltaSpec spec;
};

std::vector<Fixture> hand_fixtures();

}  // namespace image_test
