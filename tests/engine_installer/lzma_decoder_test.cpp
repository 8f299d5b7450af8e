/*
 * Checks a streaming decoder for LZMA-alone data whose memory comes from the mal arena. The
 * 13-byte header is parsed first, and the result goes with an input callback into
 * lzma_decoder_init; decode calls then pull compressed pieces from the callback as they need them.
 * The callback therefore has to start at byte 13, behind the header. The fixture renews port,
 * engine state and arena before each test, because a decoder stays in the arena until the position
 * is moved back and a failed allocation is recorded in wdxG.error.
 */
#include "engine/installer/lzma_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "tools/delta_builder/delta_internal.h"
#include "tools/dp_builder/lzma_alone.h"
#include "tests/engine_support/test_bytes.h"
#include "tests/engine_support/test_port.h"

using engine_test::mixed_bytes;
using engine_test::port;

namespace {

// Borrows the vector, so the data must outlive the decoder that reads through it. The decoder gets
// a pointer to this struct, which lets a test rewind the input by assigning a new value.
struct ChunkInput {
  const std::vector<uint8_t>* data;
  size_t pos;
  size_t chunk;
  int calls;
};

EngineError chunk_input(void* p, const uint8_t** buffer, uint32_t* size) {
  ChunkInput* in = static_cast<ChunkInput*>(p);
  ++in->calls;
  // At the end of the data n becomes 0, which is how the decoder learns that no input is left: 10
  // bytes in chunks of 7 come as 7, 3, then 0. A pos beyond the size would wrap the subtraction.
  size_t n = std::min(in->chunk, in->data->size() - in->pos);
  *buffer = in->data->data() + in->pos;
  *size = static_cast<uint32_t>(n);
  in->pos += n;
  return ENGINE_OK;
}

// Mixes compressible and noisy data: in every 97 bytes, 40 follow a slow ramp and 57 come from a
// generator with a fixed seed, so each run sees the same bytes. The top byte is used because the
// low bits of such a generator repeat quickly.
std::vector<uint8_t> sample(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = (i % 97 < 40) ? static_cast<uint8_t>(i / 13) : static_cast<uint8_t>(x >> 24);
  }
  return v;
}

class LzmaDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_test::reset_port(0x400000);
    wdxG = ImageUpdateState{};
    // The arena is laid over the port's RAM, so the port must be reset first.
    mal_create(port().ram_start, port().ram_size);
  }
};

// The properties byte packs (pb * 5 + lp) * 9 + lc, so 224 is the largest valid value (pb 4, lp 4,
// lc 8) and 225 is refused. A size with a nonzero high word is refused too. The low word
// 0x80000000 counts as empty like 0, while 0xFFFFFFFF is corrupt.
TEST(LzmaAloneHeader, Table) {
  struct Case {
    uint8_t props;
    uint32_t size_low, size_high;
    EngineError want;
  } cases[] = {
      {93, 100, 0, ENGINE_OK},
      {93, 0xFFFFFFFFu, 0xFFFFFFFFu, ENGINE_ERR_CORRUPT_DATA},
      {93, 0xFFFFFFFFu, 0, ENGINE_ERR_CORRUPT_DATA},
      {93, 0, 0, LZMA_ALONE_EMPTY},
      {93, 0x80000000u, 0, LZMA_ALONE_EMPTY},
      {93, 100, 1, ENGINE_ERR_CORRUPT_DATA},
      {225, 100, 0, ENGINE_ERR_CORRUPT_DATA},
      {224, 100, 0, ENGINE_OK},
  };
  for (const Case& c : cases) {
    // The bytes after the properties are the dictionary size, little-endian: 0, 0, 1, 0 is
    // 0x10000. The 64-bit decoded size follows at offset 5, written below as two words.
    uint8_t h[13] = {c.props, 0, 0, 1, 0};
    for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<uint8_t>(c.size_low >> (8 * i));
    for (int i = 0; i < 4; ++i) h[9 + i] = static_cast<uint8_t>(c.size_high >> (8 * i));
    LzmaAloneHeader out{};
    EXPECT_EQ(lzma_alone_parse_header(h, &out), c.want) << int(c.props) << " " << c.size_low;
  }
  // Here 93 splits into pb 2, lp 0 and lc 3, since (2 * 5 + 0) * 9 + 3 = 93.
  uint8_t h[13] = {93, 0, 0, 1, 0, 100, 0, 0, 0, 0, 0, 0, 0};
  LzmaAloneHeader out{};
  ASSERT_EQ(lzma_alone_parse_header(h, &out), ENGINE_OK);
  EXPECT_EQ(out.lc, 3);
  EXPECT_EQ(out.lp, 0);
  EXPECT_EQ(out.pb, 2);
  EXPECT_EQ(out.dict_size, 0x10000u);
  EXPECT_EQ(out.total_size, 100u);
}

// Decoding in output pieces of any size, from input pieces of any size,
// gives the original bytes; a restart decodes from the first byte again
// without taking more arena.
TEST_F(LzmaDecoderTest, PiecewiseDecodeAndRestart) {
  const std::vector<uint8_t> data = sample(50000);
  const std::vector<uint8_t> enc = dp_builder::lzma_alone_encode(data, 6, 1 << 20);
  LzmaAloneHeader h{};
  ASSERT_EQ(lzma_alone_parse_header(enc.data(), &h), ENGINE_OK);
  ASSERT_EQ(h.total_size, data.size());
  const std::vector<uint8_t> body(enc.begin() + 13, enc.end());

  // One-byte pieces force the decoder to stop and resume in the middle of symbols on both sides,
  // while 50000 asks for the whole output in one call.
  for (size_t in_chunk : {size_t{1}, size_t{7}, size_t{8192}}) {
    for (uint32_t out_piece : {1u, 4096u, 8192u, 50000u}) {
      SCOPED_TRACE(testing::Message() << in_chunk << "/" << out_piece);
      // A request for 0 bytes takes nothing and returns the current position, which is given back
      // at the end of the round so that all twelve combinations start from the same arena.
      uint32_t mark = mal_allocate(0);
      LzmaDecoder* d = lzma_decoder_create();
      ASSERT_NE(d, nullptr);
      ChunkInput in{&body, 0, in_chunk, 0};
      ASSERT_EQ(lzma_decoder_init(d, &h, chunk_input, &in), ENGINE_OK);
      std::vector<uint8_t> out(data.size());
      for (size_t done = 0; done < out.size();) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(out_piece, out.size() - done));
        uint32_t produced = 0;
        ASSERT_EQ(lzma_decoder_decode(d, out.data() + done, n, &produced), ENGINE_OK);
        ASSERT_EQ(produced, n);
        done += n;
      }
      EXPECT_EQ(out, data);

      // The caller has to rewind its own input before the second init. An unchanged arena position
      // afterwards shows that the decoder reuses the memory it already holds.
      uint32_t used = mal_allocate(0);
      in = ChunkInput{&body, 0, in_chunk, 0};
      ASSERT_EQ(lzma_decoder_init(d, &h, chunk_input, &in), ENGINE_OK);
      EXPECT_EQ(mal_allocate(0), used);
      std::vector<uint8_t> again(1000);
      uint32_t produced = 0;
      ASSERT_EQ(lzma_decoder_decode(d, again.data(), 1000, &produced), ENGINE_OK);
      EXPECT_EQ(0, memcmp(again.data(), data.data(), 1000));
      // The dictionary is capped at the decoded size: far below the 1 MiB asked for.
      EXPECT_LT(used - mark, 200000u);
      mal_set_free_start(mark);
    }
  }
}

// The library keeps the last compressed bytes of this stream in its own
// buffer: the last output piece is owed after the input callback has
// answered 0 bytes, and still comes out.
TEST_F(LzmaDecoderTest, OutputOwedAfterTheLastInputStillComesOut) {
  // One byte more than 8192 leaves a last piece of a single byte when the output is taken in
  // pieces of 8192 or 4096.
  const std::vector<uint8_t> data = mixed_bytes(0, 8193);
  // As the delta builder writes it: no end marker, the size in the header.
  const std::vector<uint8_t> enc = delta_builder::lzma_alone_encode(data);
  LzmaAloneHeader h{};
  ASSERT_EQ(lzma_alone_parse_header(enc.data(), &h), ENGINE_OK);
  const std::vector<uint8_t> body(enc.begin() + 13, enc.end());
  // The last size is larger than the data, so the minimum below turns it into one call for all
  // 8193 bytes.
  for (uint32_t piece : {8192u, 4096u, 1u << 20}) {
    SCOPED_TRACE(piece);
    LzmaDecoder* d = lzma_decoder_create();
    ChunkInput in{&body, 0, 8192, 0};
    ASSERT_EQ(lzma_decoder_init(d, &h, chunk_input, &in), ENGINE_OK);
    std::vector<uint8_t> out(data.size());
    for (size_t done = 0; done < out.size();) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, out.size() - done));
      uint32_t produced = 0;
      ASSERT_EQ(lzma_decoder_decode(d, out.data() + done, n, &produced), ENGINE_OK) << done;
      ASSERT_EQ(produced, n);
      done += n;
    }
    EXPECT_EQ(out, data);
  }
}

TEST_F(LzmaDecoderTest, CorruptOrTruncatedInputIsADecodeError) {
  const std::vector<uint8_t> data = sample(20000);
  const std::vector<uint8_t> enc = dp_builder::lzma_alone_encode(data);
  LzmaAloneHeader h{};
  ASSERT_EQ(lzma_alone_parse_header(enc.data(), &h), ENGINE_OK);

  // Keeps the first half of the compressed body, so the callback runs dry while output is still
  // owed.
  std::vector<uint8_t> truncated(enc.begin() + 13, enc.begin() + 13 + (enc.size() - 13) / 2);
  std::vector<uint8_t> flipped(enc.begin() + 13, enc.end());
  flipped[0] ^= 0xFF;  // the range coder's first byte must be 0
  for (const std::vector<uint8_t>* body : {&truncated, &flipped}) {
    LzmaDecoder* d = lzma_decoder_create();
    ChunkInput in{body, 0, 8192, 0};
    // Init succeeds for both bodies; the damage shows only once decode works on the stream.
    ASSERT_EQ(lzma_decoder_init(d, &h, chunk_input, &in), ENGINE_OK);
    std::vector<uint8_t> out(data.size());
    uint32_t produced = 0;
    EXPECT_EQ(lzma_decoder_decode(d, out.data(), static_cast<uint32_t>(out.size()), &produced),
              ENGINE_ERR_LZMA_DECODE);
    // The count is meaningful on failure as well: it stays below the requested size.
    EXPECT_LT(produced, out.size());
  }
}

TEST_F(LzmaDecoderTest, InputFailureStopsTheDecode) {
  const std::vector<uint8_t> enc = dp_builder::lzma_alone_encode(sample(1000));
  LzmaAloneHeader h{};
  ASSERT_EQ(lzma_alone_parse_header(enc.data(), &h), ENGINE_OK);
  LzmaDecoder* d = lzma_decoder_create();
  auto failing = [](void*, const uint8_t**, uint32_t*) -> EngineError { return ENGINE_ERR_PORT_BAD_ARGUMENT; };
  // Init succeeds even with a callback that can only fail, so the error first appears in decode.
  ASSERT_EQ(lzma_decoder_init(d, &h, failing, nullptr), ENGINE_OK);
  uint8_t out[16];
  uint32_t produced = 0;
  // The callback's own code comes back unchanged, not replaced by the general decode error.
  EXPECT_EQ(lzma_decoder_decode(d, out, 16, &produced), ENGINE_ERR_PORT_BAD_ARGUMENT);
}

TEST_F(LzmaDecoderTest, ArenaExhaustionIsReported) {
  // Replaces the arena from SetUp with one of 16 KiB.
  mal_create(port().ram_start, 0x4000);  // far too small for the state and dictionary
  const std::vector<uint8_t> enc = dp_builder::lzma_alone_encode(sample(100000));
  LzmaAloneHeader h{};
  ASSERT_EQ(lzma_alone_parse_header(enc.data(), &h), ENGINE_OK);
  LzmaDecoder* d = lzma_decoder_create();
  ASSERT_NE(d, nullptr);
  // Starting at position 13 skips the header without copying the body.
  ChunkInput in{&enc, 13, 8192, 0};
  // Creating the decoder still fits; init is the step that runs out, and it both returns the error
  // and leaves it in wdxG.error.
  EXPECT_EQ(lzma_decoder_init(d, &h, chunk_input, &in), ENGINE_ERR_NO_MEMORY);
  EXPECT_EQ(wdxG.error, ENGINE_ERR_NO_MEMORY);
}

}  // namespace
