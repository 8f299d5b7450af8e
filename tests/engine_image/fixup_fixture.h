// Moved ARM code for the image core's fix-up tests: an old image of ARM
// words (B/BL among data-processing words), pieces that move it by
// different shifts, and the new image with every branch retargeted. The
// tables are written here by hand from the encodings, apart from the
// engine's code: one FixupEntry kind per stretch, and per sector a fresh
// fix run over its candidates. Host only.
#pragma once
#include <stdint.h>

#include "tests/engine_image/delta_writer.h"

namespace image_test {

struct FixupFixture {
  DeltaSpec spec;                  // images, pieces, code tables, stream 5
  uint32_t fixed = 0;              // branches the fix-ups retarget
};

// sector_size: the delta's; seed varies the words and the edits.
FixupFixture moved_arm_code(uint32_t sector_size, uint32_t seed);
// Two pieces of code that the update must keep while their old sectors are
// rewritten (sectors of 1024 bytes), for the XOR backup: their lifetimes do
// not overlap, so a resume regenerates the first from its rebuilt sector.
FixupFixture kept_arm_code(uint32_t seed);

}  // namespace image_test
