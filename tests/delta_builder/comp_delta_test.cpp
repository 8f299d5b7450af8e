// The builder's compressed mode: images made here by the firmware's codecs,
// the system zlib, the gzip program and mkfs.cramfs, turned into deltas that
// the builder's decoder must apply to the exact new image; refusals of the
// command line; the size of the deltas next to bsdiff's and xdelta3's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/comp_image_desc.h"
#include "codecs/compression_stream.h"
#include "engine/engine_addr.h"
#include "engine/installer/mal.h"
#include "tools/delta_builder/comp_delta.h"
#include "tools/delta_builder/comp_engine_check.h"
#include "tools/fota_codec/codec_arena.h"
#include "tools/fota_codec/codec_drive.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string tmp_dir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/comp_delta_test.XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir = d ? d : "/tmp";
  }
  return dir;
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Text-like data: words and numbers, compressible as firmware data is.
Bytes text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"sector", "update", "flash", "block", "engine", "delta", "0x1f", "image",
                                       "write",  "backup", "chunk", "state", "\n",     "boot",  "modem", "="};
  std::mt19937 r(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[r() % 16];
    b.insert(b.end(), w, w + std::strlen(w));
    b.push_back(static_cast<uint8_t>(' ' + r() % 3));
  }
  b.resize(n);
  return b;
}

// Small edits inside the data: a few replaced bytes, one insertion, one cut.
Bytes small_edits(Bytes b, uint32_t seed) {
  std::mt19937 r(seed);
  for (int i = 0; i < 6; ++i) b[r() % b.size()] ^= 0x20;
  const size_t at = r() % b.size();
  const Bytes ins = text(40, seed + 1);
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
  const size_t cut = r() % (b.size() - 64);
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(cut), b.begin() + static_cast<std::ptrdiff_t>(cut + 30));
  return b;
}

// The firmware's deflate under a flavour and flags (gzip forms: header
// FLG 0, MTIME 0, XFL, OS 3).
Bytes fw_deflate(const Bytes& in, uint32_t flavour, uint32_t flags) {
  static bool arena = false;
  if (!arena) {
    arena_reset();
    arena = true;
  }
  CompressionFlavour = flavour;
  CompressionFlags = flags;
  if (flavour == 2) {
    const uint32_t level = flags & 15;
    const Bytes blob = gzip_header_blob(0, 0, level == 9 ? 2 : level == 1 ? 4 : 0, 3, "", flavour, flags);
    static uint32_t at = 0;
    if (at == 0) at = mal_allocate(64);
    std::copy(blob.begin(), blob.end(), eng_ptr<uint8_t>(at));
    comp_new_desc.gzipHeader = at;
    comp_new_desc.gzipHeaderLength = static_cast<uint32_t>(blob.size());
  }
  Bytes out;
  std::string why;
  EXPECT_TRUE(drive_deflate(in, in.size(), in.size() + 65536, out, why)) << why;
  return out;
}

Bytes sys_deflate(const Bytes& in, int level, int window_bits, int mem_level = 8, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, window_bits, mem_level, strategy), Z_OK);
  Bytes out(deflateBound(&s, in.size()) + 64);
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Bytes gzip_program(const Bytes& in, int level) {
  const std::string src = tmp_dir() + "/gz_in", dst = tmp_dir() + "/gz_out";
  write_file(src, in);
  EXPECT_EQ(run("gzip -n -" + std::to_string(level) + " -c " + src + " > " + dst), 0);
  return read_file(dst);
}

// The system zlib's inflate of a whole stream (raw, zlib or gzip).
Bytes sys_inflate(const Bytes& in, int window_bits) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, window_bits), Z_OK);
  Bytes out;
  uint8_t room[65536];
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  while (r == Z_OK) {
    s.next_out = room;
    s.avail_out = sizeof room;
    r = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), room, room + (sizeof room - s.avail_out));
  }
  EXPECT_EQ(r, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

DeltaBuildOptions options(CompKind kind, uint32_t sector, uint32_t buffers, DeltaCodec codec = DeltaCodec::RAW) {
  DeltaBuildOptions o;
  o.compressed = static_cast<uint8_t>(kind);
  o.sector_size = sector;
  o.num_buffers = buffers;
  o.codec = codec;
  return o;
}

// Builds and applies; returns the delta (empty on a failure, reported).
Bytes build_and_check(const Bytes& old_image, const Bytes& new_image, const DeltaBuildOptions& o) {
  DeltaBuildResult r = build_compressed_delta(old_image, new_image, o);
  EXPECT_FALSE(r.delta.empty()) << r.error;
  if (r.delta.empty()) return {};
  CompDecodeResult d = comp_delta_decode(r.delta, old_image);
  EXPECT_TRUE(d.ok) << d.error;
  EXPECT_TRUE(d.image == new_image);
  EXPECT_EQ(d.comp_type, o.compressed);
  return r.delta;
}

struct StreamCase {
  std::string name;
  CompKind kind;
  std::function<Bytes(const Bytes&)> pack;
  int window_bits;  // for the system inflate of the result
};

std::vector<StreamCase> stream_cases() {
  std::vector<StreamCase> c;
  for (uint32_t level : {1u, 6u, 9u}) {
    const std::string l = std::to_string(level);
    c.push_back({"fw zlib " + l, CompKind::CORE,
                 [level](const Bytes& b) { return fw_deflate(b, 1, level); }, 15});
    c.push_back({"fw raw " + l, CompKind::PKZIP,
                 [level](const Bytes& b) { return fw_deflate(b, 0, level); }, -15});
    c.push_back({"fw gzip " + l, CompKind::ZIMAGE,
                 [level](const Bytes& b) { return fw_deflate(b, 2, level | 0xC0); }, 31});
    c.push_back({"zlib " + l, CompKind::CORE,
                 [level](const Bytes& b) { return sys_deflate(b, static_cast<int>(level), 15); }, 15});
    c.push_back({"zlib raw " + l, CompKind::PKZIP,
                 [level](const Bytes& b) { return sys_deflate(b, static_cast<int>(level), -15); }, -15});
    c.push_back({"gzip -n -" + l, CompKind::ZIMAGE,
                 [level](const Bytes& b) { return gzip_program(b, static_cast<int>(level)); }, 31});
  }
  return c;
}

// Every stream kind from every producer at three levels, in one and in
// several sectors, raw and LZMA streams: the decoder gives the new image,
// and the system zlib reads it back to the new data.
TEST(CompressedDelta, StreamKindsRebuildExactly) {
  const Bytes old_data = text(70000, 1);
  const Bytes new_data = small_edits(old_data, 2);
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes old_image = c.pack(old_data), new_image = c.pack(new_data);
    ASSERT_EQ(sys_inflate(new_image, c.window_bits), new_data);
    // Many sectors with raw streams, one sector with LZMA streams.
    build_and_check(old_image, new_image, options(c.kind, 4096, 3));
    build_and_check(old_image, new_image, options(c.kind, 1u << 20, 2, DeltaCodec::LZMA));
  }
}

// An ELF head of 4096 bytes (one program header whose p_offset is 4096)
// in front of a payload.
Bytes elf(const Bytes& payload) {
  Bytes h(4096, 0);
  const uint8_t id[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(id, id + 7, h.begin());
  h[28] = 52;        // e_phoff
  h[44] = 1;         // e_phnum
  h[52 + 5] = 0x10;  // p_offset 4096
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) h[52 + 16 + i] = static_cast<uint8_t>(n >> (8 * i));  // p_filesz
  h.insert(h.end(), payload.begin(), payload.end());
  return h;
}

// A stream followed by raw bytes, and one behind an ELF head: the stretches
// around the chunk come through the raw mapping.
TEST(CompressedDelta, RawBytesAroundTheStream) {
  const Bytes old_data = text(60000, 3), new_data = small_edits(old_data, 4);
  Bytes old_image = fw_deflate(old_data, 1, 6), new_image = fw_deflate(new_data, 1, 6);
  const Bytes tail = text(777, 5);
  old_image.insert(old_image.end(), tail.begin(), tail.end());
  new_image.insert(new_image.end(), tail.begin(), tail.begin() + 501);
  build_and_check(old_image, new_image, options(CompKind::CORE, 8192, 3));

  build_and_check(elf(fw_deflate(old_data, 2, 9 | 0xC0)), elf(fw_deflate(new_data, 2, 9 | 0xC0)),
                  options(CompKind::ZIMAGE, 4096, 3));
}

// Two directory trees that differ by a changed file, a small edit inside a
// file, an added, a removed and a renamed file; mkfs.cramfs images of both.
struct CramfsPair {
  Bytes old_image, new_image;
};

CramfsPair cramfs_pair(uint32_t seed, bool edits_only = false) {
  const std::string d = tmp_dir() + "/cram" + std::to_string(seed);
  run("rm -rf " + d + " && mkdir -p " + d + "/v1/bin " + d + "/v1/etc " + d + "/v2/bin " + d + "/v2/etc");
  const Bytes config = text(9000, seed), tool = text(23000, seed + 1), doc = text(6000, seed + 2);
  for (const char* v : {"v1", "v2"}) {
    const bool two = v[1] == '2';
    write_file(d + "/" + v + "/etc/config", two ? small_edits(config, seed + 3) : config);
    if (edits_only) {
      write_file(d + "/" + v + "/bin/tool", two ? small_edits(tool, seed + 4) : tool);
      write_file(d + "/" + v + "/bin/named", doc);
    } else {
      write_file(d + "/" + v + "/bin/tool", two ? text(23000, seed + 4) : tool);
      write_file(d + "/" + v + (two ? "/bin/renamed" : "/bin/named"), doc);
      write_file(d + "/" + v + (two ? "/etc/added" : "/etc/removed"), text(5000, seed + (two ? 5 : 6)));
    }
    run("ln -s ../etc/config " + d + "/" + v + "/bin/link");
  }
  EXPECT_EQ(run("mkfs.cramfs " + d + "/v1 " + d + "/old.img > /dev/null"), 0);
  EXPECT_EQ(run("mkfs.cramfs " + d + "/v2 " + d + "/new.img > /dev/null"), 0);
  EXPECT_EQ(run("fsck.cramfs " + d + "/new.img > /dev/null"), 0);
  return {read_file(d + "/old.img"), read_file(d + "/new.img")};
}

TEST(CompressedDelta, CramfsTreesRebuildExactly) {
  const CramfsPair p = cramfs_pair(10);
  ASSERT_GT(p.new_image.size(), 4096u);
  for (uint32_t sector : {4096u, 16384u}) {
    SCOPED_TRACE(sector);
    const Bytes delta = build_and_check(p.old_image, p.new_image, options(CompKind::CRAMFS, sector, 3));
    ASSERT_FALSE(delta.empty());
    const CompDecodeResult d = comp_delta_decode(delta, p.old_image);
    // Five files with data in the new tree (the symlink's target among them).
    EXPECT_EQ(d.new_chunks, 5u);
    // The rebuilt image is a file system fsck.cramfs accepts.
    write_file(tmp_dir() + "/rebuilt.img", d.image);
    EXPECT_EQ(run("fsck.cramfs " + tmp_dir() + "/rebuilt.img > /dev/null"), 0);
  }
  // Behind an ELF head the pointers count from the cramfs image's start:
  // the delta names it as the new image base. With sectors no larger than
  // the head, a head that changes (p_filesz) lies in a sector the update
  // does not write: refused.
  Bytes grown = p.new_image;
  grown.insert(grown.end(), 4096, 0);
  const Bytes delta = build_and_check(elf(p.old_image), elf(p.new_image), options(CompKind::CRAMFS, 16384, 3));
  ASSERT_FALSE(delta.empty());
  EXPECT_EQ(delta[16], 1u);  // one excluded range
  build_and_check(elf(p.old_image), elf(grown), options(CompKind::CRAMFS, 16384, 3));
  const DeltaBuildResult r = build_compressed_delta(elf(p.old_image), elf(grown), options(CompKind::CRAMFS, 4096, 3));
  EXPECT_NE(r.error.find("the head in front of the cramfs image changes in sector 0"), std::string::npos) << r.error;
}

// Type 14: two zlib streams and a gzip member between raw bytes, each chunk
// with its own level.
Bytes param_image(uint32_t seed, bool edit) {
  Bytes a = text(20000, seed), b = text(30000, seed + 1), c = text(9000, seed + 2);
  if (edit) b = small_edits(b, seed + 3);
  Bytes img = text(300, seed + 4);
  for (const Bytes& z : {fw_deflate(a, 1, 9), fw_deflate(b, 1, 1), fw_deflate(c, 2, 6 | 0xC0)}) {
    img.insert(img.end(), z.begin(), z.end());
    const Bytes gap = text(123, seed + 5);
    img.insert(img.end(), gap.begin(), gap.end());
  }
  return img;
}

TEST(CompressedDelta, ParameterTableImage) {
  const auto image = param_image;
  const Bytes delta = build_and_check(image(20, false), image(20, true), options(CompKind::PARAM, 8192, 3));
  ASSERT_FALSE(delta.empty());
  EXPECT_EQ(comp_delta_decode(delta, image(20, false)).new_chunks, 3u);
}

// The decoder checks what it rebuilds: a chunk table whose compressed size
// does not match the recompressed chunk, a damaged delta and the wrong old
// image are errors, never an image.
TEST(CompressedDelta, DecoderRefusesWhatDoesNotRebuild) {
  const Bytes old_data = text(40000, 30), new_data = small_edits(old_data, 31);
  const Bytes old_image = fw_deflate(old_data, 1, 6), new_image = fw_deflate(new_data, 1, 6);
  const Bytes delta = build_and_check(old_image, new_image, options(CompKind::CORE, 8192, 3));
  ASSERT_FALSE(delta.empty());

  auto resign = [](Bytes d) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, d.data() + 4, static_cast<uInt>(d.size() - 4)));
    for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(crc >> (8 * i));
    return d;
  };
  // Stream 0 starts behind the 100-byte head, the codec byte and 6 lengths;
  // the new table's one chunk entry: u16 count, u32 block size, u16 type,
  // u32 gap, u32 size word, u32 compressed size (at 125 + 16).
  Bytes bad = delta;
  bad[125 + 16] ^= 1;
  const CompDecodeResult r = comp_delta_decode(resign(bad), old_image);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.image.empty());

  Bytes flipped = delta;
  flipped[delta.size() / 2] ^= 0x40;
  EXPECT_EQ(comp_delta_decode(flipped, old_image).error, "section signature");

  Bytes other = old_image;
  other[100] ^= 1;
  EXPECT_EQ(comp_delta_decode(delta, other).error, "old image signature");
}

// Unsound option combinations and images the mode cannot take.
TEST(CompressedDelta, BuilderRefusals) {
  const Bytes data = text(30000, 40);
  const Bytes zimg = fw_deflate(data, 1, 6), gimg = fw_deflate(data, 2, 6 | 0xC0);
  struct Case {
    const char* what;
    Bytes old_image, new_image;
    DeltaBuildOptions opt;
    const char* error_part;
  };
  DeltaBuildOptions ifs = options(CompKind::CORE, 4096, 2);
  ifs.ifs = true;
  DeltaBuildOptions fix = options(CompKind::CORE, 4096, 2);
  fix.fixups.enabled = true;
  Bytes truncated = zimg;
  truncated.resize(zimg.size() / 2);
  const Bytes foreign = sys_deflate(data, 6, 15, 9, Z_FILTERED);
  Bytes gzip_then_zlib = gimg;
  gzip_then_zlib.insert(gzip_then_zlib.end(), zimg.begin(), zimg.end());
  const Case cases[] = {
      {"ifs", zimg, zimg, ifs, "--ifs"},
      {"fixups", zimg, zimg, fix, "--fixups"},
      {"no buffers", zimg, zimg, options(CompKind::CORE, 4096, 0), "at least one backup buffer"},
      {"gzip as core", gimg, gimg, options(CompKind::CORE, 4096, 2), "core: no zlib stream at offset 0"},
      {"zlib as zImage", zimg, zimg, options(CompKind::ZIMAGE, 4096, 2), "zImage: no gzip member"},
      {"zlib as cramfs", zimg, zimg, options(CompKind::CRAMFS, 4096, 2), "no cramfs superblock"},
      {"truncated", zimg, truncated, options(CompKind::CORE, 4096, 2), "new image: core chunk 0 at offset 0: truncated"},
      {"not reproducible", foreign, zimg, options(CompKind::CORE, 4096, 2),
       "old image: core chunk 0 at offset 0: no codec parameters reproduce it"},
      {"mixed forms", zimg, gimg, options(CompKind::PARAM, 4096, 2), ""},
      {"zlib behind gzip in type 14", zimg, gzip_then_zlib, options(CompKind::PARAM, 4096, 2),
       "new image: param chunk 1 at offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DeltaBuildResult r = build_compressed_delta(c.old_image, c.new_image, c.opt);
    if (*c.error_part == 0) {
      // Type 14 takes streams of different forms per chunk.
      EXPECT_FALSE(r.delta.empty()) << r.error;
      continue;
    }
    EXPECT_TRUE(r.delta.empty());
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
}

// The command line answers a refusal with one line and exit 1.
TEST(CompressedDelta, CommandLineRefusalsAreOneLine) {
  const std::string d = tmp_dir();
  const Bytes data = text(20000, 50);
  write_file(d + "/z.img", fw_deflate(data, 1, 6));
  write_file(d + "/g.img", gzip_program(data, 9));
  Bytes cut = fw_deflate(data, 1, 6);
  cut.resize(cut.size() - 100);
  write_file(d + "/cut.img", cut);
  write_file(d + "/foreign.img", sys_deflate(data, 9, 15, 9, Z_FILTERED));
  const std::string tool = FOTA_DELTA_CLI;
  const std::string cases[] = {
      d + "/z.img " + d + "/z.img " + d + "/o --compressed zlib",
      d + "/z.img " + d + "/g.img " + d + "/o --compressed zImage",
      d + "/z.img " + d + "/cut.img " + d + "/o --compressed core",
      d + "/foreign.img " + d + "/z.img " + d + "/o --compressed core",
      d + "/g.img " + d + "/g.img " + d + "/o --compressed cramfs",
      d + "/z.img " + d + "/z.img " + d + "/o --compressed core --ifs",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    const std::string err = d + "/err";
    const int rc = run(tool + " " + args + " > /dev/null 2> " + err);
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    const Bytes msg = read_file(err);
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1);
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 12), "fota-delta: ");
  }
  EXPECT_EQ(run(tool + " " + d + "/z.img " + d + "/z.img " + d + "/o --compressed core > /dev/null"), 0);
}

// The settings fota-delta prints for a chunk reproduce it by hand with
// fota-codec.
TEST(CompressedDelta, PrintedSettingsReproduceWithFotaCodec) {
  const std::string d = tmp_dir();
  const Bytes old_data = text(30000, 70), new_data = small_edits(old_data, 71);
  write_file(d + "/new.raw", new_data);
  struct Case {
    const char* kind;
    Bytes a, b;
  };
  const Case cases[] = {{"zImage", gzip_program(old_data, 6), gzip_program(new_data, 6)},
                        {"core", sys_deflate(old_data, 1, 15), sys_deflate(new_data, 1, 15)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    write_file(d + "/a", c.a);
    write_file(d + "/b", c.b);
    ASSERT_EQ(run(std::string(FOTA_DELTA_CLI) + " " + d + "/a " + d + "/b " + d + "/o --compressed " + c.kind +
                  " > " + d + "/out"),
              0);
    const Bytes out = read_file(d + "/out");
    const std::string text_out(out.begin(), out.end());
    const size_t at = text_out.find("new image:");
    ASSERT_NE(at, std::string::npos);
    const size_t opts = text_out.find("fota-codec ", at);
    ASSERT_NE(opts, std::string::npos);
    const std::string args = text_out.substr(opts + 11, text_out.find('\n', opts) - opts - 11);
    ASSERT_EQ(run(std::string(FOTA_CODEC_CLI) + " deflate " + args + " < " + d + "/new.raw > " + d + "/again"), 0);
    EXPECT_TRUE(read_file(d + "/again") == c.b) << args;
  }
}

// fota-delta's output applied by the engine (fota-apply): every kind, at the
// handset's sector size and at small ones, with two and four buffers; the
// dry run (Op 2) passes and Op 0 gives the new image. fota-delta itself
// accepts a delta only after the engine's dry run; an engine without the
// compressed update (0x8000012E for the type) skips the test.
TEST(CompressedDelta, EngineAppliesTheDeltas) {
  const std::string d = tmp_dir();
  const Bytes old_data = text(60000, 80), new_data = small_edits(old_data, 81);
  const CramfsPair cram = cramfs_pair(82);
  struct Case {
    const char* kind;
    Bytes a, b;
  };
  const Case cases[] = {
      {"core", sys_deflate(old_data, 9, 15), sys_deflate(new_data, 9, 15)},
      {"zImage", gzip_program(old_data, 9), gzip_program(new_data, 9)},
      {"pkzip", sys_deflate(old_data, 6, -15), sys_deflate(new_data, 6, -15)},
      {"cramfs", cram.old_image, cram.new_image},
      {"param", param_image(83, false), param_image(83, true)},
  };
  const uint32_t sectors[] = {131072, 4096};
  const uint32_t buffers[] = {2, 4};
  for (const Case& c : cases)
    for (uint32_t ss : sectors)
      for (uint32_t nb : buffers) {
        const std::string name = std::string(c.kind) + " " + std::to_string(ss) + "/" + std::to_string(nb);
        SCOPED_TRACE(name);
        write_file(d + "/ea", c.a);
        write_file(d + "/eb", c.b);
        const std::string geometry = " --block-size " + std::to_string(ss) + " --buffers " + std::to_string(nb);
        ASSERT_EQ(run(std::string(FOTA_DELTA_CLI) + " " + d + "/ea " + d + "/eb " + d + "/ed --compressed " + c.kind +
                      " --sector-size " + std::to_string(ss) + " --buffers " + std::to_string(nb) + " --lzma > " + d +
                      "/log"),
                  0);
        const Bytes log = read_file(d + "/log");
        const std::string said(log.begin(), log.end());
        if (said.find("engine check: not run (the engine does not take the compression type") != std::string::npos)
          GTEST_SKIP() << "the engine has no compressed update: " << said;
        EXPECT_NE(said.find("engine check: the engine's dry run (Op 2)"), std::string::npos) << said;
        const std::string apply = std::string(FOTA_APPLY_CLI) + " " + d + "/ea " + d + "/ed " + d + "/eo" + geometry;
        EXPECT_EQ(run(apply + " --op 2 > /dev/null 2>&1"), 0);
        std::remove((d + "/eo").c_str());
        ASSERT_EQ(run(apply + " --op 0 > /dev/null 2>&1"), 0);
        EXPECT_TRUE(read_file(d + "/eo") == c.b);
      }
}

// Delta sizes next to bsdiff's and xdelta3's patches of the compressed
// images (printed; the small-edit pairs must beat both, and bsdiff by four).
TEST(CompressedDelta, SizesAgainstPeers) {
  const std::string d = tmp_dir();
  auto peer = [&](const Bytes& a, const Bytes& b, bool xdelta) {
    write_file(d + "/pa", a);
    write_file(d + "/pb", b);
    const std::string cmd = xdelta ? "xdelta3 -e -9 -D -f -s " + d + "/pa " + d + "/pb " + d + "/pp"
                                   : "bsdiff " + d + "/pa " + d + "/pb " + d + "/pp";
    EXPECT_EQ(run(cmd + " > /dev/null 2>&1"), 0);
    return read_file(d + "/pp").size();
  };
  const Bytes old_data = text(200000, 60), new_data = small_edits(old_data, 61);
  const CramfsPair cram = cramfs_pair(62), edits = cramfs_pair(63, true);
  struct Pair {
    const char* name;
    CompKind kind;
    Bytes a, b;
    bool small_edits;
  };
  const Pair pairs[] = {
      {"core (zlib -9)", CompKind::CORE, sys_deflate(old_data, 9, 15), sys_deflate(new_data, 9, 15), true},
      {"zImage (gzip -n -9)", CompKind::ZIMAGE, gzip_program(old_data, 9), gzip_program(new_data, 9), true},
      {"pkzip (raw -6)", CompKind::PKZIP, sys_deflate(old_data, 6, -15), sys_deflate(new_data, 6, -15), true},
      {"cramfs (edits)", CompKind::CRAMFS, edits.old_image, edits.new_image, true},
      {"cramfs (files)", CompKind::CRAMFS, cram.old_image, cram.new_image, false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const Bytes delta = build_and_check(p.a, p.b, options(p.kind, 65536, 4, DeltaCodec::LZMA));
    const size_t bs = peer(p.a, p.b, false), xd = peer(p.a, p.b, true);
    std::printf("compressed pair %-20s image %7zu  delta %7zu  bsdiff %7zu  xdelta3 %7zu\n", p.name, p.b.size(),
                delta.size(), bs, xd);
    EXPECT_LT(delta.size(), xd);
    EXPECT_LT(delta.size(), bs);
    if (p.small_edits) {
      EXPECT_LE(delta.size() * 4, bs);
    }
  }
}

// Random pairs: data of mixed kinds (text, random bytes, runs) with random
// edits (replaced, inserted, removed and moved stretches), packed by a random
// producer and level (or put in a cramfs tree), random sector sizes, buffer
// counts and stream codecs. Every delta must rebuild the new image exactly,
// and the system zlib must read the rebuilt image back to the new data
// (fsck.cramfs accept a rebuilt cramfs image). COMP_DELTA_SEEDS seeds from
// COMP_DELTA_FIRST (make comp-delta-random runs the long form).
TEST(CompressedDelta, RandomPairs) {
  const char* n_env = std::getenv("COMP_DELTA_SEEDS");
  const char* f_env = std::getenv("COMP_DELTA_FIRST");
  const uint32_t count = n_env ? static_cast<uint32_t>(std::strtoul(n_env, nullptr, 10)) : 12;
  const uint32_t first = f_env ? static_cast<uint32_t>(std::strtoul(f_env, nullptr, 10)) : 0;
  uint32_t done = 0, refused = 0, cramfs = 0, applied = 0, fell_back = 0, engine_refused = 0;
  uint64_t bytes = 0;
  for (uint32_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 r(seed);
    Bytes data;
    const uint32_t parts = 1 + r() % 5;
    for (uint32_t i = 0; i < parts; ++i) {
      const size_t n = 1 + r() % 40000;
      switch (r() % 3) {
        case 0: {
          const Bytes t = text(n, r());
          data.insert(data.end(), t.begin(), t.end());
          break;
        }
        case 1:
          for (size_t k = 0; k < n; ++k) data.push_back(static_cast<uint8_t>(r()));
          break;
        default:
          data.insert(data.end(), n, static_cast<uint8_t>(r()));
      }
    }
    Bytes next = data;
    const uint32_t edits = r() % 8;
    for (uint32_t e = 0; e < edits && next.size() > 16; ++e) {
      const size_t at = r() % next.size(), n = 1 + r() % std::min<size_t>(next.size() - at, 3000);
      switch (r() % 4) {
        case 0:
          for (size_t k = at; k < at + n; ++k) next[k] = static_cast<uint8_t>(r());
          break;
        case 1: {
          const Bytes t = text(n, r());
          next.insert(next.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
          break;
        }
        case 2:
          next.erase(next.begin() + static_cast<std::ptrdiff_t>(at), next.begin() + static_cast<std::ptrdiff_t>(at + n));
          break;
        default: {
          const Bytes piece(next.begin() + static_cast<std::ptrdiff_t>(at),
                            next.begin() + static_cast<std::ptrdiff_t>(at + n));
          next.erase(next.begin() + static_cast<std::ptrdiff_t>(at), next.begin() + static_cast<std::ptrdiff_t>(at + n));
          const size_t to = r() % (next.size() + 1);
          next.insert(next.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
        }
      }
    }
    if (next.empty()) next.push_back(1);
    const int level = static_cast<int>(r() % 10);
    const uint32_t producer = r() % 6;
    CompKind kind = CompKind::CORE;
    int wbits = 15;
    std::function<Bytes(const Bytes&)> pack;
    switch (producer) {
      case 0:
        pack = [&](const Bytes& b) { return fw_deflate(b, 1, static_cast<uint32_t>(level)); };
        break;
      case 1:
        kind = CompKind::PKZIP, wbits = -15;
        pack = [&](const Bytes& b) { return sys_deflate(b, level, -15); };
        break;
      case 2:
        kind = CompKind::ZIMAGE, wbits = 31;
        pack = [&](const Bytes& b) { return gzip_program(b, std::max(level, 1)); };
        break;
      case 3:
        kind = CompKind::ZIMAGE, wbits = 31;
        pack = [&](const Bytes& b) { return fw_deflate(b, 2, static_cast<uint32_t>(level) | 0xC0); };
        break;
      case 4:
        pack = [&](const Bytes& b) { return sys_deflate(b, level, 15); };
        break;
      default: {
        // A cramfs tree: the data as one file beside a few others, one of
        // them renamed, removed or added in the new tree.
        kind = CompKind::CRAMFS, wbits = 0;
        const uint32_t tree_seed = r();
        pack = [tree_seed, &data](const Bytes& b) {
          const bool two = &b != &data;
          const std::string dir = tmp_dir() + "/rtree";
          run("rm -rf " + dir + " && mkdir -p " + dir + "/d");
          write_file(dir + "/d/data", b);
          write_file(dir + "/d/" + (two && tree_seed % 2 ? "renamed" : "named"), text(3000 + tree_seed % 5000, tree_seed));
          if (two == (tree_seed % 3 == 0)) write_file(dir + "/gone", text(2000, tree_seed + 1));
          EXPECT_EQ(run("mkfs.cramfs " + dir + " " + dir + ".img > /dev/null"), 0);
          return read_file(dir + ".img");
        };
      }
    }
    SCOPED_TRACE("producer " + std::to_string(producer) + " level " + std::to_string(level));
    const Bytes old_image = pack(data), new_image = pack(next);
    DeltaBuildOptions o = options(kind, 512u << (r() % 8), 1 + r() % 5,
                                  r() % 2 ? DeltaCodec::LZMA : DeltaCodec::RAW);
    // The engine's dry run accepts the delta (the builder falls back to less
    // kept reuse where it refuses), and Op 0 then gives the new image.
    SCOPED_TRACE("sector " + std::to_string(o.sector_size) + ", " + std::to_string(o.num_buffers) + " buffers");
    const std::string rold = tmp_dir() + "/rold", rdelta = tmp_dir() + "/rdelta", rout = tmp_dir() + "/rout";
    write_file(rold, old_image);
    write_file(tmp_dir() + "/rnew", new_image);
    DeltaBuildResult res = build_compressed_delta(
        old_image, new_image, o, comp_engine_dry_run(FOTA_APPLY_CLI, rold, new_image, o.sector_size, o.num_buffers));
    // Pairs the engine refuses at every fallback are counted and printed;
    // the builder's own output is still checked by its decoder.
    if (res.delta.empty() && res.error.rfind("the engine's dry run (Op 2) or Op 0 refuses", 0) == 0) {
      std::printf("engine refuses seed %u (producer %u, sector %u, %u buffers): %s\n", seed, producer, o.sector_size,
                  o.num_buffers, res.error.c_str());
      ++engine_refused;
      res = build_compressed_delta(old_image, new_image, o);
    }
    // The system zlib's stored blocks (level 0) are laid out otherwise than
    // the firmware's compressor lays them out: refused, naming the chunk.
    if (res.delta.empty() && level == 0 && (producer == 1 || producer == 4)) {
      EXPECT_NE(res.error.find("chunk 0 at offset 0: no codec parameters reproduce it"), std::string::npos)
          << res.error;
      ++refused;
      continue;
    }
    ASSERT_FALSE(res.delta.empty()) << res.error;
    const CompDecodeResult d = comp_delta_decode(res.delta, old_image);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_TRUE(d.image == new_image);
    if (res.report.engine_check.rfind("the engine's dry run", 0) == 0) {
      write_file(rdelta, res.delta);
      ASSERT_EQ(run(std::string(FOTA_APPLY_CLI) + " " + rold + " " + rdelta + " " + rout + " --op 0 --block-size " +
                    std::to_string(o.sector_size) + " --buffers " + std::to_string(o.num_buffers) + " > /dev/null 2>&1"),
                0);
      ASSERT_TRUE(read_file(rout) == new_image);
      ++applied;
      if (res.report.engine_check.find("refused") != std::string::npos) ++fell_back;
    }
    if (kind == CompKind::CRAMFS) {
      write_file(tmp_dir() + "/rtree_rebuilt.img", d.image);
      ASSERT_EQ(run("fsck.cramfs " + tmp_dir() + "/rtree_rebuilt.img > /dev/null"), 0);
      ++cramfs;
    } else {
      ASSERT_EQ(sys_inflate(d.image, wbits), next);
    }
    ++done;
    bytes += new_image.size();
  }
  std::printf("random compressed pairs: %u rebuilt exactly (%u cramfs; %llu new image bytes), %u refused as expected; "
              "%u applied exactly by the engine (%u after a fallback), %u refused by the engine\n",
              done, cramfs, static_cast<unsigned long long>(bytes), refused, applied, fell_back, engine_refused);
  EXPECT_EQ(done + refused, count);
}


// Module-like words and bitmap-like colour runs in cramfs files, a few bytes
// edited and a text file one byte longer per line: the chunks move by
// amounts that differ by 4 from one file to the next, where the old shift
// still nearly matches such data. The pieces must follow each chunk's own
// shift: few diff bytes, a delta far below a quarter of a whole-image patch.
TEST(CompressedDelta, PiecesFollowEachChunksShift) {
  auto module_words = [](uint32_t seed, size_t n) {
    static const uint32_t ops[] = {0xE59F0000u, 0xE1A00000u, 0xE92D4010u, 0xE8BD8010u, 0xEB000000u, 0xE3A00000u};
    std::mt19937 r(seed);
    Bytes d;
    while (d.size() < n) {
      const uint32_t w = ops[r() % 6] | (r() & 0xFFu);
      for (int k = 0; k < 4; ++k) d.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
    d.resize(n);
    return d;
  };
  auto colour_runs = [](uint32_t seed, size_t n) {
    std::mt19937 r(seed);
    Bytes d;
    while (d.size() < n) d.insert(d.end(), 1 + r() % 40, static_cast<uint8_t>(r() % 6 * 0x33));
    d.resize(n);
    return d;
  };
  uint32_t worst = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string d = tmp_dir() + "/shift" + std::to_string(seed);
    run("rm -rf " + d + " && mkdir -p " + d + "/v1 " + d + "/v2");
    std::vector<Bytes> files;
    for (uint32_t i = 0; i < 3; ++i) files.push_back(module_words(100 + i, 9000 + 4100 * i));
    for (uint32_t i = 0; i < 3; ++i) files.push_back(colour_runs(300 + i, 6000 + 7000 * i));
    std::mt19937 r(seed);
    for (const char* v : {"v1", "v2"}) {
      const bool two = v[1] == '2';
      for (size_t i = 0; i < files.size(); ++i) {
        Bytes f = files[i];
        if (two && (i == 1 || i == 2 || i == 4))
          for (int k = 0; k < 3; ++k) f[r() % f.size()] ^= static_cast<uint8_t>(1 + r() % 255);
        write_file(d + "/" + v + "/f" + std::to_string(i), f);
      }
      std::string t;
      for (int k = 0; k < 50; ++k) t += two ? "x = off\n" : "x = on\n";
      write_file(d + "/" + v + "/t", Bytes(t.begin(), t.end()));
    }
    ASSERT_EQ(run("mkfs.cramfs " + d + "/v1 " + d + "/old.img > /dev/null"), 0);
    ASSERT_EQ(run("mkfs.cramfs " + d + "/v2 " + d + "/new.img > /dev/null"), 0);
    const Bytes o = read_file(d + "/old.img"), n = read_file(d + "/new.img");
    const DeltaBuildResult res = build_compressed_delta(o, n, options(CompKind::CRAMFS, 131072, 4, DeltaCodec::LZMA));
    ASSERT_FALSE(res.delta.empty()) << res.error;
    ASSERT_EQ(res.report.sections.size(), 1u);
    const CompDecodeResult dec = comp_delta_decode(res.delta, o);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_TRUE(dec.image == n);
    // 9 edited bytes and 50 changed lines.
    EXPECT_LE(res.report.sections[0].diff_bytes, 200u);
    EXPECT_LE(res.delta.size(), n.size() / 40);
    worst = std::max(worst, res.report.sections[0].diff_bytes);
  }
  std::printf("pieces that follow the chunks: at most %u diff bytes\n", worst);
}

// The slot planner over hand-made kept runs: what it keeps whole, as data or
// gives up, and the image core's assignment over its lists takes exactly the
// runs it kept (the dropped ones are refused where the lists cannot hold them).
TEST(CompressedSlotPlan, PlannerAndAssignmentAgree) {
  struct Case {
    const char* name;
    uint32_t K, buffers;
    std::vector<CompKeptRun> runs;
    std::vector<uint32_t> whole;                       // expected whole-sector writers
    std::vector<std::pair<uint32_t, uint32_t>> dropped;  // expected given-up (writer, reader)
  };
  const uint32_t S = 4096;
  const std::vector<Case> cases = {
      {"own bytes fit the data buffer", 3, 4, {{0, 0, 1000}, {1, 2, 200}}, {}, {}},
      {"own bytes beyond a sector: whole copy", 3, 4, {{0, 0, 5000}, {1, 2, 200}}, {0}, {}},
      {"a quarter sector: whole copy in a spare buffer", 3, 4, {{1, 1, 1500}, {1, 2, 100}}, {1}, {}},
      {"one data buffer: heavy writer whole, the rest in the gap", 4, 2, {{0, 0, 5000}, {0, 1, 10}, {2, 3, 300}},
       {0}, {}},
      {"one data buffer: a run across the whole period is given up", 3, 2, {{0, 0, 5000}, {0, 2, 10}, {1, 1, 100}},
       {0}, {{1, 1}}},
      {"overfull stretch: the longest reuse goes", 4, 2, {{0, 3, 3000}, {1, 2, 3000}}, {}, {{0, 3}}},
      {"no data buffer: everything goes", 2, 1, {{0, 0, 10}, {0, 1, 10}}, {}, {{0, 0}, {0, 1}}},
      {"one position, one buffer pair", 1, 2, {{0, 0, 4096}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompSlotPlan plan;
    std::vector<std::pair<uint32_t, uint32_t>> dropped;
    ASSERT_EQ(comp_plan_slots(c.K, c.buffers, S, c.runs, {}, &plan, &dropped), "");
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, c.dropped);
    ASSERT_EQ(plan.lists.size(), c.buffers);
    std::vector<CompKeptRun> kept;
    for (const CompKeptRun& r : c.runs)
      if (!std::binary_search(dropped.begin(), dropped.end(), std::make_pair(r.w, r.p))) kept.push_back(r);
    std::vector<uint32_t> whole;
    EXPECT_EQ(comp_assign_slots(c.K, S, plan.lists, kept, &whole), "");
    EXPECT_EQ(whole, c.whole);
    if (!dropped.empty() && c.buffers > 1) {
      EXPECT_NE(comp_assign_slots(c.K, S, plan.lists, c.runs, nullptr), "");
    }
  }
}

// The assignment refuses lists that cannot hold what they are asked to: a
// data period fuller than its room, a run that reaches the state buffer.
// The image core's state storing: a state record at from stores, for each
// j of its period, the state of t = order[j] + 1 when t's position lies in
// the period (or the period runs to K) and 2 + its size stays below the room
// left; what no record stores is left out.
TEST(CompressedSlotPlan, StatesLeftOutOfTheStateAreas) {
  const uint32_t S = 4096, room = S - 6;
  const std::vector<uint16_t> order = {0, 1, 2, 3};  // t = 1 .. 4 behind them
  const CompSlotRecord state_all{0, 0xFFFF, 0, 0, false};
  struct Case {
    const char* name;
    std::vector<std::vector<CompSlotRecord>> lists;
    std::vector<uint32_t> size;  // per old sector 0 .. 4
    std::vector<uint32_t> left;
  };
  const Case cases[] = {
      {"all fit one record", {{state_all}}, {0, 100, 200, 300, 400}, {}},
      {"one too large", {{state_all}}, {0, 100, room - 1, 300, 0}, {2}},
      {"room shared: the later one left out", {{state_all}}, {0, 2000, 2100, 0, 0}, {2}},
      {"t's own position beyond the period", {{{0, 0xFFFF, 0, 0, false}, {2, 0xFFFF, 0, 0, false}}},
       {0, 0, 100, 0, 0}, {2}},
      {"a second buffer takes what the first cannot",
       {{state_all}, {{0, 0xFFFF, 0, 0, false}}}, {0, 3000, 3000, 0, 0}, {}},
      {"a data record stores nothing", {{{0, 0, 0, S, false}}}, {0, 10, 0, 0, 0}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(comp_states_left_out(4, room, c.lists, order, c.size), c.left);
  }
}

// A changed sector that starts inside a new block whose start lies in an
// unchanged sector: that sector is rewritten too (the core recompresses a
// block from its start along the order).
TEST(CompressedDelta, BlockStartSectorsJoinTheOrder) {
  const Bytes a = param_image(90, false), b = param_image(90, true);
  const DeltaBuildResult r = build_compressed_delta(a, b, options(CompKind::PARAM, 4096, 2));
  ASSERT_FALSE(r.delta.empty()) << r.error;
  ASSERT_FALSE(r.report.sections.empty());
  const std::vector<uint16_t>& order = r.report.sections[0].order;
  ASSERT_TRUE(std::equal(a.begin(), a.begin() + 4096, b.begin()));  // sector 0 unchanged
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order[0], 0u);
}

TEST(CompressedSlotPlan, AssignmentRefusesOverfullLists) {
  const uint32_t S = 4096;
  // Buffer 0: one data period over [0, 2) with room 100; buffer 1: states.
  const std::vector<std::vector<CompSlotRecord>> lists = {{{0, 1, 0, 100, false}}, {{0, 0xFFFF, 0, 0, false}}};
  EXPECT_EQ(comp_assign_slots(2, S, lists, {{0, 1, 100}}, nullptr), "");
  EXPECT_NE(comp_assign_slots(2, S, lists, {{0, 1, 101}}, nullptr), "");
  // Room overrun where the core would place it all anyway (reader before the
  // period's last): refused as well.
  EXPECT_NE(comp_assign_slots(2, S, lists, {{0, 0, 200}}, nullptr), "");
  const std::vector<std::vector<CompSlotRecord>> sector = {{{0, 0, 0, S, false}, {1, 1, 0, S, false}},
                                                           {{0, 0xFFFF, 0, 0, false}}};
  EXPECT_EQ(comp_assign_slots(2, S, sector, {{0, 0, S}, {1, 1, S}}, nullptr), "");
  EXPECT_NE(comp_assign_slots(2, S, sector, {{0, 0, S + 1}}, nullptr), "");
}

// One zlib stream with a few edits, small sectors: the rewritten sectors
// reuse their own old bytes (kept: writer = reader), one of them more than a
// sector, which a whole-sector period takes; every rewritten sector whose
// old block began before it gets a state period in the last buffer that
// lasts from the rewrite of the sector before it through its own rewrite.
TEST(CompressedSlotPlan, CoreImageKeepsOwnBytesWholeSectorsAndStates) {
  const Bytes old_data = text(60000, 11);
  Bytes new_data = old_data;
  for (size_t at : {20000u, 20001u, 20002u, 20003u, 36000u, 36001u, 36002u, 36003u}) new_data[at] ^= 0x21;
  const Bytes old_image = sys_deflate(old_data, 9, 15), new_image = sys_deflate(new_data, 9, 15);
  for (uint32_t buffers : {2u, 4u}) {
    SCOPED_TRACE("buffers " + std::to_string(buffers));
    const Bytes delta = build_and_check(old_image, new_image, options(CompKind::CORE, 4096, buffers));
    ASSERT_FALSE(delta.empty());
    CompDecodeResult d = comp_delta_decode(delta, old_image);
    ASSERT_TRUE(d.ok) << d.error;
    const uint32_t K = static_cast<uint32_t>(d.order.size());
    ASSERT_GE(K, 2u);
    std::map<uint32_t, uint64_t> own;
    for (const CompKeptRun& r : d.kept_runs)
      if (r.w == r.p) own[r.w] += r.n;
    ASSERT_FALSE(own.empty()) << "no sector keeps its own old bytes";
    const auto heavy = std::find_if(own.begin(), own.end(), [](const auto& e) { return e.second > 4096; });
    ASSERT_NE(heavy, own.end()) << "no sector reuses more than a sector of itself";
    EXPECT_TRUE(std::binary_search(d.whole_writers.begin(), d.whole_writers.end(), heavy->first));
    // That writer's whole-sector record names it and spans all its readers.
    bool named = false;
    for (size_t b = 0; b + 1 < d.slots.size(); ++b)
      for (size_t j = 0; j < d.slots[b].size(); ++j) {
        const CompSlotRecord& r = d.slots[b][j];
        if (!r.whole || r.pos - r.span != heavy->first) continue;
        named = true;
        const uint32_t end = j + 1 < d.slots[b].size() ? d.slots[b][j + 1].from : K;
        for (const CompKeptRun& k : d.kept_runs) {
          if (k.w != heavy->first) continue;
          EXPECT_TRUE(k.p >= r.from && k.p < end);
        }
      }
    EXPECT_TRUE(named);
    // State periods: every position j that rewrites sector x, with x + 1
    // inside the stream, lies in a state record (pos 0xFFFF) that lasts
    // through the position of x + 1; from four buffers on two state
    // buffers take turns, so that no record holds more than one such state.
    uint32_t checked = 0;
    std::map<std::pair<size_t, uint32_t>, uint32_t> per_record;
    for (uint32_t j = 0; j < K; ++j) {
      const uint32_t t = d.order[j] + 1u;
      if (t >= d.old_sector_sizes.size() - 1) continue;  // the stream's last sector ends it
      const auto r = std::find(d.order.begin(), d.order.end(), t);
      const uint32_t rt = r == d.order.end() ? K : static_cast<uint32_t>(r - d.order.begin());
      bool held = false;
      for (size_t b = 0; b < d.slots.size() && !held; ++b) {
        const std::vector<CompSlotRecord>& list = d.slots[b];
        size_t i = 0;
        while (i + 1 < list.size() && list[i + 1].from <= j) ++i;
        const uint32_t end = i + 1 < list.size() ? list[i + 1].from : K;
        if (list[i].pos == 0xFFFF && (rt < end || end == K)) {
          held = true;
          ++per_record[{b, list[i].from}];
        }
      }
      EXPECT_TRUE(held) << "state of sector " << t << " not kept through its rewrite";
      ++checked;
    }
    if (buffers >= 4) {
      for (const auto& [rec, n] : per_record) EXPECT_EQ(n, 1u) << "buffer " << rec.first << " from " << rec.second;
    }
    EXPECT_GT(checked, 0u);
  }
}

}  // namespace
