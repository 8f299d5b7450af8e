// The patch sizes of the general-purpose binary diff programs for an image
// pair (host only): what the demo report and the benches print next to the
// engine's delta. The programs run as child processes over files in a
// scratch folder; nothing of them is linked.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace peer_patch {

struct Sizes {
  int64_t bsdiff = -1;  // bytes of `bsdiff OLD NEW PATCH`, -1 when it failed
  int64_t xdelta3 = -1;  // bytes of `xdelta3 -e -9 -s OLD NEW PATCH`, -1 when it failed
};

// Runs both programs on the pair in `scratch_dir` (which must exist; the
// files made there are removed again). A program that is missing or fails
// leaves its size at -1.
Sizes patch_sizes(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                  const std::string& scratch_dir);

// "12345" or "n/a" for a failed program.
std::string size_text(int64_t bytes);

}  // namespace peer_patch
