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

// Two sections over adjacent stretches: a is the first hand fixture, b four
// blocks of random data with two bytes changed; old_all and new_all are a's
// images followed by b's.
struct TwoStretches {
  DeltaSpec a, b;
  std::vector<uint8_t> old_all, new_all;
};
TwoStretches two_stretches();

}  // namespace image_test
