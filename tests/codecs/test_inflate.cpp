#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tests/codecs/codec_test_codecs.h"
#include "tools/fota_codec/codec_drive.h"

namespace {

class InflateTest : public ::testing::Test {
 protected:
  void SetUp() override { arena_reset(); }
};

struct Wrapper {
  const char* name;
  int window_bits;  // for the reference compressor
  uint32_t flavour;
};
const Wrapper kWrappers[] = {{"raw", -15, 0}, {"zlib", 15, 1}, {"gzip", 31, 2}};

// Every level and wrapper of the system zlib over real files decodes to the
// original, and the arena is back where it started afterwards.
TEST_F(InflateTest, DecodesSystemZlibAtEveryLevelAndWrapper) {
  for (const CorpusFile& f : corpus()) {
    for (const Wrapper& w : kWrappers) {
      for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE(f.name + " " + w.name + " level " + std::to_string(level));
        FlavourScope fl(w.flavour);
        Bytes z = ref_deflate(f.data, level, w.window_bits);
        const uint32_t end_before = arena_finish();
        Bytes out;
        ASSERT_EQ(decode_block(z, out, f.data.size()), f.data.size());
        ASSERT_TRUE(out == f.data);
        EXPECT_EQ(arena_finish(), end_before);
      }
    }
  }
}

// Smaller windows, memory levels and every strategy.
TEST_F(InflateTest, DecodesWindowSizesAndStrategies) {
  const Bytes data = corpus()[0].data;
  for (int wbits = 9; wbits <= 15; wbits++)
    for (int strategy = 0; strategy <= 4; strategy++)
      for (int mem : {1, 9}) {
        SCOPED_TRACE("wbits " + std::to_string(wbits) + " strategy " + std::to_string(strategy) + " mem " +
                     std::to_string(mem));
        FlavourScope fl(1);
        Bytes z = ref_deflate(data, 6, wbits, mem, strategy);
        Bytes out;
        ASSERT_EQ(decode_block(z, out, data.size()), data.size());
        ASSERT_TRUE(out == data);
      }
}

// The gzip program's output, with its file name field, under the gzip-form
// flavours.
TEST_F(InflateTest, DecodesGzipProgramOutput) {
  const std::string path = "/usr/share/common-licenses/GPL-3";
  const Bytes data = read_file(path);
  for (uint32_t flavour : {2u, 3u, 7u, 9u}) {
    FlavourScope fl(flavour);
    Bytes z = run_command("gzip -c -9 < " + path);
    const std::string dir = "/tmp/fota_gz_" + std::to_string(getpid());
    Bytes named =
        run_command("mkdir -p " + dir + " && cp " + path + " " + dir + "/named && gzip -f -c " + dir + "/named");
    run_command("rm -rf " + dir);
    for (const Bytes* s : {&z, &named}) {
      Bytes out;
      ASSERT_EQ(decode_block(*s, out, data.size()), data.size());
      EXPECT_TRUE(out == data);
    }
  }
}

// Header forms the codecs accept or refuse.
TEST_F(InflateTest, HeaderVariants) {
  const Bytes data = synthetic_text(5000, 3);
  Bytes gz = ref_deflate(data, 6, 31);
  Bytes zl = ref_deflate(data, 6, 15);

  Bytes alt = gz;  // 0xB8 0xF1 in place of the gzip magic
  alt[0] = 0xB8;
  alt[1] = 0xF1;
  Bytes hcrc = gz;  // FHCRC set, its two bytes garbage, after the 10-byte header
  hcrc[3] |= 0x02;
  hcrc.insert(hcrc.begin() + 10, {0x12, 0x34});
  Bytes bad_len = gz;  // wrong length and CRC in the trailer
  for (size_t i = bad_len.size() - 8; i < bad_len.size(); i++) bad_len[i] ^= 0x5A;
  Bytes bad_adler = zl;
  bad_adler.back() ^= 0xFF;

  struct Case {
    const char* name;
    const Bytes* stream;
    uint32_t flavour;
    bool ok;
  } cases[] = {
      {"B8 F1 magic", &alt, 2, true},
      {"FHCRC unchecked", &hcrc, 9, true},
      {"gzip trailer unchecked", &bad_len, 2, true},
      {"adler unchecked", &bad_adler, 1, true},
      {"gzip under zlib", &gz, 1, false},
      {"B8 F1 under zlib", &alt, 1, false},
      {"zlib under gzip", &zl, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlavourScope fl(c.flavour);
    Bytes out;
    uint32_t r = decode_block(*c.stream, out, data.size());
    if (c.ok) {
      ASSERT_EQ(r, data.size());
      EXPECT_TRUE(out == data);
    } else {
      EXPECT_EQ(r, 0xFFFFFFFFu);
      InflateResult d = inflate_direct(*c.stream, 15);
      EXPECT_EQ(d.ret, Z_DATA_ERROR);
      EXPECT_STREQ(d.msg, "incorrect header check");
    }
  }
}

// Corrupt input gives zlib's result code and message.
TEST_F(InflateTest, CorruptStreamsGiveZlibErrors) {
  const Bytes data = synthetic_text(3000, 5);
  Bytes zl = ref_deflate(data, 6, 15);
  Bytes method = zl;
  method[0] = 0x79;  // method 9
  method[1] = static_cast<uint8_t>(31 - ((method[0] << 8) % 31));
  Bytes window = zl;
  window[0] = 0x88;  // window 2^16
  window[1] = static_cast<uint8_t>(31 - ((window[0] << 8) % 31));
  Bytes gzflags = ref_deflate(data, 6, 31);
  gzflags[3] = 0x20;

  struct Case {
    const char* name;
    Bytes stream;
    int window_bits;
    uint32_t flavour;
    int ret;
    const char* msg;
  } cases[] = {
      {"block type 3", {0x07, 0x00}, -15, 0, Z_DATA_ERROR, "invalid block type"},
      {"stored lengths", {0x01, 0x05, 0x00, 0x00, 0x00}, -15, 0, Z_DATA_ERROR, "invalid stored block lengths"},
      {"too many symbols", {0xFD, 0xFF, 0xFF}, -15, 0, Z_DATA_ERROR, "too many length or distance symbols"},
      // fixed block: literal 'a', then length 3 distance 2 with one byte out
      {"distance too far", {0x4B, 0x04, 0x42, 0x00}, -15, 0, Z_DATA_ERROR, "invalid distance too far back"},
      {"fixed distance code 30", {0x4B, 0x04, 0x3E, 0x00}, -15, 0, Z_DATA_ERROR, "invalid distance code"},
      {"header check", {0x78, 0x00}, 15, 1, Z_DATA_ERROR, "incorrect header check"},
      {"method", method, 15, 1, Z_DATA_ERROR, "unknown compression method"},
      {"window", window, 15, 1, Z_DATA_ERROR, "invalid window size"},
      {"gzip flags", gzflags, 15, 2, Z_DATA_ERROR, "unknown header flags set"},
      {"code lengths", {0x05, 0x00, 0x92, 0x04}, -15, 0, Z_DATA_ERROR, "invalid code lengths set"},
      {"bit length repeat", {0x05, 0x00, 0x02, 0x24}, -15, 0, Z_DATA_ERROR, "invalid bit length repeat"},
      {"literal/length code 286", {0x1B, 0x03}, -15, 0, Z_DATA_ERROR, "invalid literal/length code"},
      // a complete literal code and a lone 15-bit distance code
      {"lone long distance code",
       {0x05, 0xE0, 0x01, 0x20, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6A},
       -15,
       0,
       Z_DATA_ERROR,
       "invalid distances set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlavourScope fl(c.flavour);
    InflateResult r = inflate_direct(c.stream, c.window_bits);
    EXPECT_EQ(r.ret, c.ret);
    if (c.msg) {
      EXPECT_STREQ(r.msg, c.msg);
    }
    Bytes out;
    EXPECT_EQ(decode_block(c.stream, out, 4096), 0xFFFFFFFFu);
  }
}

// A stream with a preset dictionary stops at Z_NEED_DICT.
TEST_F(InflateTest, PresetDictionaryNeedsDict) {
  FlavourScope fl(1);
  Bytes z = ref_deflate_dict(synthetic_text(2000, 1), synthetic_text(500, 2));
  EXPECT_EQ(inflate_direct(z, 15).ret, Z_NEED_DICT);
}

// A stream larger than its buffer fails instead of running past it (the
// buffer is exactly its size, so a write beyond shows under ASan).
TEST_F(InflateTest, OutputNeverPassesTheRoom) {
  FlavourScope fl(1);
  const Bytes data(100000, 'x');
  Bytes z = ref_deflate(data, 9, 15);
  for (size_t room : {size_t{0}, size_t{1}, size_t{4096}, data.size() - 1}) {
    SCOPED_TRACE(room);
    std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
    uint32_t r = codec_decompress(z.data(), out.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  static_cast<uint32_t>(z.size()), 0, mal_allocate_from_end, mal_set_free_finish,
                                  static_cast<uint32_t>(room));
    EXPECT_EQ(r, 0xFFFFFFFFu);
  }
  Bytes out;
  EXPECT_EQ(decode_block(z, out, data.size()), data.size());
}

// Every single-byte corruption of a stream ends in a result, never in an
// access outside the buffers (ASan), and a successful result stays within
// the room.
TEST_F(InflateTest, ByteCorruptionsStayInBounds) {
  const Bytes data = synthetic_text(6000, 9);
  for (const Wrapper& w : kWrappers) {
    FlavourScope fl(w.flavour);
    const Bytes z = ref_deflate(data, 6, w.window_bits);
    for (size_t i = 0; i < z.size(); i++) {
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes bad = z;
        bad[i] ^= mask;
        const size_t room = data.size() + 64;
        std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
        uint32_t r = codec_decompress(bad.data(), out.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      static_cast<uint32_t>(bad.size()), 0, mal_allocate_from_end, mal_set_free_finish,
                                      static_cast<uint32_t>(room));
        ASSERT_TRUE(r == 0xFFFFFFFFu || r <= room) << i;
      }
    }
  }
}

// The block-zlib form of the delta streams: the output buffer is its own
// window and no allocator is given.
TEST_F(InflateTest, OutputBufferAsItsOwnWindow) {
  FlavourScope fl(1);
  const Bytes data = synthetic_text(4096, 11);
  Bytes z = ref_deflate(data, 9, 15);
  Bytes out(4096);
  const uint32_t end_before = arena_finish();
  uint32_t r = codec_decompress(z.data(), out.data(), nullptr, nullptr, nullptr, nullptr, out.data(),
                                static_cast<uint32_t>(z.size()), 0, nullptr, nullptr, 4096);
  EXPECT_EQ(r, 4096u);
  EXPECT_TRUE(out == data);
  EXPECT_EQ(arena_finish(), end_before);
}

// The streaming inflate over streams longer than its 32 KiB window, fed and
// drained in pieces: matches whose source wraps around the ring window come
// out right, whatever the output room (the window is a fenced arena block,
// so a read past its end shows under ASan).
TEST_F(InflateTest, StreamingAcrossTheWindowWrap) {
  const Bytes data = synthetic_text(200000, 17);
  struct Pieces {
    size_t in, room;
  } pieces[] = {{1u << 30, 3}, {1, 3}, {7, 1}, {5, 4}, {4096, 7}, {1u << 30, 258}, {13, 259}, {1u << 30, 4097},
                {1, 40000}};
  for (const Wrapper& w : kWrappers) {
    FlavourScope fl(w.flavour);
    const Bytes z = ref_deflate(data, 6, w.window_bits);
    for (const Pieces& p : pieces) {
      SCOPED_TRACE(std::string(w.name) + " pieces " + std::to_string(p.in) + "/" + std::to_string(p.room));
      Bytes out;
      std::string why;
      ASSERT_EQ(drive_inflate(z, p.in, p.room, out, why), DriveEnd::finished) << why;
      ASSERT_TRUE(out == data);
    }
  }
}

// A raw stream whose last symbols are already in the bit buffer when the
// room runs out (runs of zeros compress to a few bytes) still fails when it
// would write more than the room; exactly the room succeeds.
TEST_F(InflateTest, RoomShortOfTheOutputFailsWithTheInputAllRead) {
  FlavourScope fl(0);
  for (size_t n : {size_t{1000}, size_t{4096}, size_t{70000}}) {
    const Bytes data(n, 0);
    for (int level = 4; level <= 9; level++) {
      const Bytes z = ref_deflate(data, level, -15);
      for (size_t short_by : {size_t{1}, size_t{2}, size_t{258}, size_t{259}}) {
        SCOPED_TRACE(std::to_string(n) + " bytes level " + std::to_string(level) + " room short by " +
                     std::to_string(short_by));
        Bytes out;
        EXPECT_EQ(decode_block(z, out, n - short_by), 0xFFFFFFFFu);
      }
      Bytes out;
      EXPECT_EQ(decode_block(z, out, n), n);
    }
  }
}

// The outcome of a block inflate says whether the stream ended or its input
// ran out; the checkpoint is written in the second case only.
TEST_F(InflateTest, OutcomeTellsFinishedFromInputRanOut) {
  const Bytes data = synthetic_text(20000, 3);
  for (const Wrapper& w : kWrappers) {
    FlavourScope fl(w.flavour);
    const Bytes z = ref_deflate(data, 6, w.window_bits);
    struct Case {
      size_t in;
      CodecInflateEnd end;
    } cases[] = {{z.size(), CODEC_INFLATE_FINISHED}, {z.size() / 2, CODEC_INFLATE_NEEDS_INPUT},
                 {1, CODEC_INFLATE_NEEDS_INPUT}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " input " + std::to_string(c.in));
      Bytes out(data.size());
      uint8_t save[INFLATE_CHECKPOINT_MAX] = {};
      const CodecInflateOutcome r = codec_inflate_block_outcome(
          z.data(), out.data(), nullptr, nullptr, save, nullptr, nullptr, static_cast<uint32_t>(c.in),
          mal_allocate_from_end, mal_set_free_finish, static_cast<uint32_t>(out.size()));
      EXPECT_EQ(r.end, c.end);
      EXPECT_EQ(r.consumed, c.in);
      const bool saved = save[0] != 0 || save[1] != 0;
      EXPECT_EQ(saved, c.end == CODEC_INFLATE_NEEDS_INPUT);
      if (c.end == CODEC_INFLATE_FINISHED) {
        EXPECT_EQ(r.written, data.size());
      }
      // The count-only form answers the same count.
      Bytes again(data.size());
      EXPECT_EQ(codec_decompress(z.data(), again.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 static_cast<uint32_t>(c.in), 0, mal_allocate_from_end, mal_set_free_finish,
                                 static_cast<uint32_t>(again.size())),
                r.written);
    }
  }
}

// The window contract: a window overlapping the output is refused unless
// it is the output itself on a fresh run that fits it; a resume with
// neither window nor external source has no history, so a match reaching
// before its output fails instead of reading anywhere.
TEST_F(InflateTest, WindowContractIsChecked) {
  FlavourScope fl(1);
  const Bytes data = synthetic_text(50000, 4);
  const Bytes z = ref_deflate(data, 6, 15);
  Bytes buf(100000);
  auto run = [&](uint8_t* out, uint32_t room, uint8_t* window, const uint8_t* resume, uint32_t in_from,
                 uint32_t in_len) {
    return codec_decompress(z.data() + in_from, out, resume, nullptr, nullptr, nullptr, window, in_len, 0,
                            mal_allocate_from_end, mal_set_free_finish, room);
  };
  const uint32_t all = static_cast<uint32_t>(z.size());
  EXPECT_EQ(run(buf.data(), 60000, buf.data() + 100, nullptr, 0, all), 0xFFFFFFFFu);    // window inside out
  EXPECT_EQ(run(buf.data() + 100, 60000, buf.data(), nullptr, 0, all), 0xFFFFFFFFu);    // out inside window
  EXPECT_EQ(run(buf.data(), 60000, buf.data(), nullptr, 0, all), 0xFFFFFFFFu);          // output above 32 KiB
  EXPECT_EQ(run(buf.data() + 40000, 60000, buf.data(), nullptr, 0, all), data.size());  // apart: fine

  // A checkpoint halfway, then a resume without any history.
  Bytes first(data.size());
  uint8_t save[INFLATE_CHECKPOINT_MAX] = {};
  const uint32_t cut = all / 2;
  const uint32_t n = codec_decompress(z.data(), first.data(), nullptr, nullptr, save, nullptr, nullptr, cut, 0,
                                      mal_allocate_from_end, mal_set_free_finish,
                                      static_cast<uint32_t>(first.size()));
  ASSERT_LT(n, data.size());
  Bytes rest(data.size());
  EXPECT_EQ(run(rest.data(), static_cast<uint32_t>(rest.size()), nullptr, save, cut, all - cut), 0xFFFFFFFFu);
  // With the window it completes.
  Bytes window(32768);
  const uint32_t keep = std::min<uint32_t>(n, 32768);
  std::memcpy(window.data() + 32768 - keep, first.data() + n - keep, keep);
  EXPECT_EQ(run(rest.data(), static_cast<uint32_t>(rest.size()), window.data(), save, cut, all - cut),
            data.size() - n);
  EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + static_cast<long>(data.size() - n), data.begin() + n));
}

}  // namespace
