// One random case of the engine's differential test: an old/new pair, the
// builder's options, the delta, and its application by the image core over
// the test port (both read models) and by the builder's own decoder.
//
// A case passes when the builder refuses its options, or when every
// application gives exactly the new image (a second run then finds the
// update complete), or when the engine refuses before any write.
// With DIFFERENTIAL_TRACE set in the environment every engine run prints
// its phase and sector-signature trace to stderr (for replaying one seed).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/delta_builder/delta_builder.h"

namespace differential {

// kQuick keeps images and sectors small (under the sanitizers); kLong also
// draws sectors up to 1 MiB and images of a few megabytes.
enum class Scale { kQuick, kLong };

struct Case {
  uint64_t seed = 0;
  std::string origin;  // how the pair was made
  std::vector<uint8_t> old_image, new_image;
  DeltaBuildOptions options;
  uint32_t block_size = 0;
  bool toolchain = false;  // the images are ELF files built by the ARM toolchain
};

enum class Verdict {
  kApplied,         // every application gave the new image
  kBuilderRefused,  // the builder could not meet the options
  kEngineRefused,   // the engine refused before any write
  kFailed,          // a mismatch, or a failure after a write
};

struct Outcome {
  Verdict verdict = Verdict::kFailed;
  std::string detail;  // what failed, or why it was refused
  std::vector<uint8_t> delta;
};

Case make_case(uint64_t seed, Scale scale);
Outcome run_case(const Case& c);

// The new image as the update leaves it: excluded ranges that carry the
// device's bytes hold the old image's bytes.
std::vector<uint8_t> expected_image(const Case& c);

// The builder's command line for the case (file names as save_case writes).
std::string builder_command(const Case& c);
std::string describe(const Case& c);

// Writes old.bin, new.bin, delta.bin and case.txt (seed, options, the
// replay commands, the failure) into dir; answers false when it cannot.
bool save_case(const std::string& dir, const Case& c, const Outcome& o);

const char* verdict_name(Verdict v);

}  // namespace differential
