// Interrupted decompression: a stream cut at every input byte and resumed
// from its InflateCheckpoint gives the uninterrupted output, with the
// history taken from the caller's window or from captured window bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/codecs/codec_test_codecs.h"

namespace {

constexpr uint32_t kWindow = 32768;

struct Stream {
  const char* name;
  uint32_t flavour;
  Bytes data;
  Bytes z;
};

Bytes gzip_named(const Bytes& text) {
  const std::string dir = "/tmp/fota_ckpt_" + std::to_string(getpid());
  run_command("mkdir -p " + dir);
  write_file(dir + "/named_file", text);
  Bytes z = run_command("cd " + dir + " && gzip -f -c named_file");
  run_command("rm -rf " + dir);
  return z;
}

// Small blocks (memLevel 1) give many dynamic headers to cut into; level 0
// and Z_FIXED give stored and fixed blocks, whose checkpoints hold no
// header bytes.
std::vector<Stream> streams() {
  const Bytes text = synthetic_text(12000, 21);
  return {
      {"zlib dynamic", 1, text, ref_deflate(text, 6, 15, 1, 0)},
      {"gzip dynamic", 2, text, ref_deflate(text, 9, 31, 2, 0)},
      {"raw stored", 0, text, ref_deflate(text, 0, -15, 1, 0)},
      {"raw fixed", 0, text, ref_deflate(text, 6, -15, 8, 4)},
      // gzip program output with a file name: cuts inside the header.
      {"gzip named", 9, text, gzip_named(text)},
  };
}

class Resumer {
 public:
  explicit Resumer(const Stream& s) : s_(s), out_(s.data.size() + 16), window_(kWindow) {}

  // Decodes input [from, to) behind the output so far, resuming from the
  // checkpoint of the previous run when there was one; returns false on a
  // codec failure.
  bool run(size_t from, size_t to, bool capture = false) {
    // Input behind the end of the stream (its trailer) is never fed again.
    if (ended_) return true;
    // The caller's window holds the last 32 KiB of output, ending at its
    // last byte.
    std::fill(window_.begin(), window_.end(), 0);
    const size_t keep = std::min<size_t>(produced_, kWindow);
    std::memcpy(window_.data() + kWindow - keep, out_.data() + produced_ - keep, keep);
    Bytes side(capture ? out_.size() + 2 : 0);
    uint8_t next_save[INFLATE_CHECKPOINT_MAX] = {};
    const uint32_t room = static_cast<uint32_t>(out_.size() - produced_);
    uint32_t n =
        codec_decompress(s_.z.data() + from, out_.data() + produced_, have_save_ ? save_ : nullptr, nullptr, next_save,
                         capture ? side.data() : nullptr, window_.data(), static_cast<uint32_t>(to - from), 0,
                         mal_allocate_from_end, mal_set_free_finish, room);
    if (n > room) return false;
    if (capture) {
      // The same run again, its history served from the captured bytes
      // alone, with no window: the same output.
      uint16_t w = static_cast<uint16_t>(side[0] | side[1] << 8);
      captured_ = Bytes(side.begin() + 2, side.begin() + 2 + w);
      Bytes again(room);
      uint8_t again_save[INFLATE_CHECKPOINT_MAX] = {};
      uint32_t m = codec_decompress(s_.z.data() + from, again.data(), have_save_ ? save_ : nullptr, captured_.data(),
                                    again_save, nullptr, nullptr, static_cast<uint32_t>(to - from), 0,
                                    mal_allocate_from_end, mal_set_free_finish, room);
      if (m != n || std::memcmp(again.data(), out_.data() + produced_, n) != 0) return false;
    }
    produced_ += n;
    // No checkpoint written (length word 0): the stream ended in this run.
    ended_ = next_save[0] == 0 && next_save[1] == 0;
    std::memcpy(save_, next_save, sizeof save_);
    have_save_ = true;
    return true;
  }
  bool complete() const {
    return produced_ == s_.data.size() && std::equal(s_.data.begin(), s_.data.end(), out_.begin());
  }
  const Bytes& captured() const { return captured_; }

 private:
  const Stream& s_;
  Bytes out_;
  Bytes window_;
  Bytes captured_;
  size_t produced_ = 0;
  uint8_t save_[INFLATE_CHECKPOINT_MAX] = {};
  bool have_save_ = false;
  bool ended_ = false;
};

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { arena_reset(); }
};

TEST_F(CheckpointTest, CutAtEveryInputByteResumesToTheSameOutput) {
  for (const Stream& s : streams()) {
    SCOPED_TRACE(s.name);
    FlavourScope fl(s.flavour);
    for (size_t cut = 1; cut < s.z.size(); cut++) {
      Resumer r(s);
      ASSERT_TRUE(r.run(0, cut)) << cut;
      ASSERT_TRUE(r.run(cut, s.z.size())) << cut;
      ASSERT_TRUE(r.complete()) << "cut at " << cut;
    }
  }
}

// Two cuts close together: a block header read over three runs is still
// replayed from its first byte.
TEST_F(CheckpointTest, HeaderSpreadOverThreeRuns) {
  for (const Stream& s : streams()) {
    SCOPED_TRACE(s.name);
    FlavourScope fl(s.flavour);
    for (size_t cut = 1; cut + 1 < s.z.size(); cut += 3) {
      for (size_t gap : {size_t{1}, size_t{17}}) {
        const size_t cut2 = std::min(cut + gap, s.z.size() - 1);
        Resumer r(s);
        ASSERT_TRUE(r.run(0, cut));
        ASSERT_TRUE(r.run(cut, cut2));
        ASSERT_TRUE(r.run(cut2, s.z.size())) << cut << " " << cut2 << " of " << s.z.size();
        ASSERT_TRUE(r.complete()) << "cuts at " << cut << ", " << cut2;
      }
    }
  }
}

// The resumed run records the window bytes its matches fetched from before
// its output; replayed from those bytes alone it gives the same output.
TEST_F(CheckpointTest, CapturedWindowBytesReplaceTheWindow) {
  size_t captured_total = 0;
  for (const Stream& s : streams()) {
    SCOPED_TRACE(s.name);
    FlavourScope fl(s.flavour);
    for (size_t cut = 1; cut < s.z.size(); cut += 5) {
      Resumer r(s);
      ASSERT_TRUE(r.run(0, cut));
      ASSERT_TRUE(r.run(cut, s.z.size(), true)) << cut;
      ASSERT_TRUE(r.complete());
      captured_total += r.captured().size();
    }
  }
  EXPECT_GT(captured_total, 0u);  // matches did reach before the resumed output
}

// A checkpoint that no inflater writes is refused without reading or
// writing outside its buffers.
TEST_F(CheckpointTest, DamagedRecordsAreRefused) {
  const Stream s = streams()[0];
  FlavourScope fl(s.flavour);
  const size_t cut = s.z.size() / 2;
  Resumer good(s);
  ASSERT_TRUE(good.run(0, cut));
  uint8_t save[INFLATE_CHECKPOINT_MAX];
  Bytes out(s.data.size());
  Bytes window(kWindow);
  uint32_t n =
      codec_decompress(s.z.data(), out.data(), nullptr, nullptr, save, nullptr, nullptr, static_cast<uint32_t>(cut), 0,
                       mal_allocate_from_end, mal_set_free_finish, static_cast<uint32_t>(out.size()));
  ASSERT_LT(n, out.size());
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    int bytes;
  } cases[] = {
      {"saved length below 8", 33, 7, 2}, {"saved length above the save area", 33, 8 + 505, 2},
      {"bit count above 32", 5, 33, 4},   {"saved bit count above 32", 35, 40, 4},
      {"extra above 15", 3, 16, 1},       {"distance beyond 32 KiB", 17, 40000, 4},
  };
  // A match in progress with nothing to copy or distance 0.
  uint8_t match0[INFLATE_CHECKPOINT_MAX];
  std::memcpy(match0, save, sizeof match0);
  match0[2] = MATCH;
  std::memset(match0 + 13, 0, 4);
  uint8_t dist0[INFLATE_CHECKPOINT_MAX];
  std::memcpy(dist0, save, sizeof dist0);
  dist0[2] = MATCH;
  dist0[13] = 5;
  std::memset(dist0 + 17, 0, 4);
  for (const uint8_t* bad : {match0, dist0}) {
    Bytes rest(s.data.size());
    uint32_t r = codec_decompress(s.z.data() + cut, rest.data(), bad, nullptr, nullptr, nullptr, window.data(),
                                  static_cast<uint32_t>(s.z.size() - cut), 0, mal_allocate_from_end,
                                  mal_set_free_finish, static_cast<uint32_t>(rest.size()));
    EXPECT_EQ(static_cast<int32_t>(r), Z_DATA_ERROR);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t bad[INFLATE_CHECKPOINT_MAX];
    std::memcpy(bad, save, sizeof bad);
    for (int i = 0; i < c.bytes; i++) bad[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
    Bytes rest(s.data.size());
    uint32_t r = codec_decompress(s.z.data() + cut, rest.data(), bad, nullptr, nullptr, nullptr, window.data(),
                                  static_cast<uint32_t>(s.z.size() - cut), 0, mal_allocate_from_end,
                                  mal_set_free_finish, static_cast<uint32_t>(rest.size()));
    EXPECT_EQ(static_cast<int32_t>(r), Z_DATA_ERROR);
  }
}

// The record's layout: length word first, zeroed reserved bytes, the saved
// bit state behind the fixed part.
TEST_F(CheckpointTest, RecordLayout) {
  const Stream s = streams()[0];
  FlavourScope fl(s.flavour);
  uint8_t save[INFLATE_CHECKPOINT_MAX];
  std::memset(save, 0xEE, sizeof save);
  Bytes out(s.data.size());
  const size_t cut = s.z.size() / 3;
  codec_decompress(s.z.data(), out.data(), nullptr, nullptr, save, nullptr, nullptr, static_cast<uint32_t>(cut), 0,
                   mal_allocate_from_end, mal_set_free_finish, static_cast<uint32_t>(out.size()));
  const uint16_t len = static_cast<uint16_t>(save[0] | save[1] << 8);
  const uint16_t n = static_cast<uint16_t>(save[33] | save[34] << 8);
  EXPECT_EQ(len, 33 + n);
  EXPECT_GE(n, 8);
  EXPECT_LE(n, 8 + 286 + 2);  // a dynamic header never needs more than 286 bytes
  EXPECT_EQ(save[4], 1);      // wrap of a zlib stream
  EXPECT_GE(save[2], TYPE);   // inside the block data
  EXPECT_EQ(save[29], 0);     // no gzip header flags in a zlib stream
  EXPECT_EQ(save[30], 0);
  EXPECT_EQ(save[31], 0);
  EXPECT_EQ(save[32], 0);
  EXPECT_EQ(save[35 + n], 0xEE);                                  // nothing written behind the record
  EXPECT_EQ(std::memcmp(save + 25, s.z.data() + cut - 4, 4), 0);  // last four input bytes
}

}  // namespace
