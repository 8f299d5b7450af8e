/*
 * Crosses the builder's fixtures with codecs and read models, and gives each combination its test
 * name and each fixture its partition size.
 */
#include "tests/engine_image/builder_matrix.h"

#include <algorithm>

namespace image_test {

std::vector<BuiltCase> built_cases(const std::vector<DeltaCodec>& codecs) {
  std::vector<BuiltCase> v;
  for (const DeltaFixture& f : delta_fixtures())
    for (DeltaCodec c : codecs)
      for (engine_test::ReadModel m : {engine_test::ReadModel::kSeesWrites, engine_test::ReadModel::kSnapshot})
        v.push_back({f, c, m});
  return v;
}

std::string built_case_name(const BuiltCase& c) {
  // Any codec but RAW and LZMA comes out as lzmawhole, so a further one needs its own branch to
  // keep test names distinct.
  const char* codec = c.codec == DeltaCodec::RAW ? "raw" : c.codec == DeltaCodec::LZMA ? "lzma" : "lzmawhole";
  return c.fx.name + "_" + codec + "_" + engine_test::read_model_name(c.model);
}

uint32_t partition_blocks(const DeltaFixture& f, uint32_t block) {
  // Rounds up to whole blocks, then adds four spare ones: 1025 bytes at 512 give 3 + 4 = 7.
  const size_t n = std::max(f.old_image.size(), f.new_image.size());
  return static_cast<uint32_t>((n + block - 1) / block) + 4;
}

}  // namespace image_test
