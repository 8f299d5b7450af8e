// The long byte-identity sweeps of the compressor over the corpus (CTest
// label sweep).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "tests/codecs/codec_test_deflate.h"

namespace {

class DeflateSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_reset();
    comp_new_desc = CompImageDesc{};
  }
};

struct Chunking {
  size_t in, out;
};
const Chunking kChunkings[] = {{1u << 30, 1u << 20}, {65536, 777}, {4096, 65536}, {1000, 300}};

// Raw and zlib flavours equal the system zlib byte for byte at every level,
// however the input and output are cut.
TEST_F(DeflateSweep, RawAndZlibMatchSystemZlib) {
  for (const CorpusFile& f : corpus()) {
    for (uint32_t flavour : {0u, 1u}) {
      for (uint32_t level = 1; level <= 9; level++) {
        const Bytes ref = ref_deflate(f.data, static_cast<int>(level), flavour == 0 ? -15 : 15);
        for (const Chunking& c : kChunkings) {
          SCOPED_TRACE(f.name + " flavour " + std::to_string(flavour) + " level " + std::to_string(level) + " chunks " +
                       std::to_string(c.in) + "/" + std::to_string(c.out));
          FlavourScope fl(flavour, level);
          ASSERT_TRUE(codec_deflate(f.data, c.in, c.out) == ref);
        }
      }
    }
  }
}

Bytes gzip_blob(int level, uint32_t flavour, uint32_t flags) {
  const uint8_t xfl = level == 9 ? 2 : level == 1 ? 4 : 0;
  return {0x00, 0, 0, 0, 0, xfl, 0x03, static_cast<uint8_t>(flavour), static_cast<uint8_t>(flags)};
}

// The gzip-form flavours 2 and 9, with the block truncation test and the
// doubled literal buffer, reproduce the gzip program's output (-n: no name,
// no time) at every level.
TEST_F(DeflateSweep, GzipFlavoursMatchGzipProgram) {
  for (const CorpusFile& f : corpus()) {
    const std::string in = "/tmp/fota_deflate_gzip_in_" + std::to_string(getpid());
    write_file(in, f.data);
    for (int level = 1; level <= 9; level++) {
      const Bytes ref = run_command("gzip -n -c -" + std::to_string(level) + " < " + in);
      for (uint32_t flavour : {2u, 9u}) {
        SCOPED_TRACE(f.name + " level " + std::to_string(level) + " flavour " + std::to_string(flavour));
        const uint32_t flags = static_cast<uint32_t>(level) | 0xC0;
        arena_reset();
        set_new_gzip_header(gzip_blob(level, flavour, flags));
        FlavourScope fl(flavour, flags);
        ASSERT_TRUE(codec_deflate(f.data, 16384, 4096) == ref);
      }
    }
    std::remove(in.c_str());
  }
}

}  // namespace
