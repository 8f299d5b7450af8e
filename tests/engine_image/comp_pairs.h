// Compressed image pairs for engine tests: text streams compressed by the
// system zlib or the gzip program, cramfs images made by mkfs.cramfs, the
// compressed ranges of their chunks, fota-delta --compressed run on a pair
// as a separate program, and the engine run with the number of backup
// buffers the delta was built for.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine_image/image_harness.h"
#include "tests/engine_support/test_port.h"

namespace image_test {

// `n` bytes of text: words drawn from a vocabulary of `vocabulary` words.
std::vector<uint8_t> text_words(uint32_t n, uint32_t seed, uint32_t vocabulary = 300);

// One zlib stream of `in` at `level` (system zlib).
std::vector<uint8_t> zlib_image(const std::vector<uint8_t>& in, int level);
// One gzip member of `in` made by `gzip -n -LEVEL` in `dir`; empty when the
// program fails.
std::vector<uint8_t> gzip_image(const std::vector<uint8_t>& in, int level, const std::string& dir);

using TreeFile = std::pair<std::string, std::vector<uint8_t>>;
// A cramfs image made by mkfs.cramfs from a flat tree of `files` written
// under `dir`; empty when the program fails.
std::vector<uint8_t> cramfs_image(const std::vector<TreeFile>& files, const std::string& dir);

// Compressed byte range [first, second) of each chunk of an image of the
// given kind ("core", "zImage", "cramfs": the data of each regular file).
using ByteRange = std::pair<uint32_t, uint32_t>;
std::vector<ByteRange> chunk_ranges(const std::string& kind, const std::vector<uint8_t>& image);

// A sector whose start lies strictly inside a chunk: the chunk began in an
// earlier sector.
bool sector_inside_chunk(uint32_t sector, uint32_t sector_size, const std::vector<ByteRange>& chunks);

struct CompDelta {
  bool built = false;      // fota-delta answered 0 and wrote the delta
  int status = -1;         // its exit status (128 + the signal that ended it)
  std::string message;     // its last line of output when it refused
  std::vector<uint8_t> bytes;
};

// fota-delta OLD NEW OUT --compressed KIND --sector-size N --buffers B
// [--lzma], with the files in `dir`. A sanitizer report in the builder
// ends it with status 86, never with the refusal's 1.
CompDelta build_comp_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                           const std::string& kind, uint32_t sector_size, uint32_t buffers, bool lzma,
                           const std::string& dir);

// A partition for a compressed pair: room behind the larger image.
Target comp_target(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image, uint32_t block);

// One update_image call as run_engine makes it, lending `buffers` backup
// buffers of one sector (sector_size / block blocks) each.
RunResult run_comp_engine(const std::vector<uint8_t>& delta, Target& t, uint32_t op, engine_test::ReadModel model,
                          uint32_t block, uint32_t sector_size, uint32_t buffers,
                          const std::function<void()>& arm = nullptr);

// Whether the engine updates sections of the kind's CompressionType
// (before it does, it refuses them untouched).
bool engine_admits(const std::string& kind);

// A fresh folder under the test temp dir.
std::string fresh_dir(const std::string& name);

}  // namespace image_test
