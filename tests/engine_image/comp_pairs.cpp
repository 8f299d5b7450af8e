/*
 * Builds the inputs for the compressed-update tests and drives both sides of an update. Images
 * come from zlib, the gzip program or mkfs.cramfs; build_comp_delta runs the delta tool on an
 * image pair, and run_comp_engine then applies the resulting bytes to a Target. Files pass between
 * the steps under fixed names below a caller's `dir`, which is a plain string prefix and so must
 * end in a slash or a name part. A Target carries flash and backup from one engine run to the
 * next, which is what lets a cut update be resumed.
 */
#include "tests/engine_image/comp_pairs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "board/platform/le_bytes.h"
#include "engine/image/comp_binding.h"
#include "engine/image/comp_types.h"
#include "engine/image/update_image.h"

namespace image_test {

namespace {

void write_file(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

constexpr uint32_t kCramfsMagic = 0x28CD3D45;
constexpr uint32_t kCramfsPage = 4096;
constexpr uint32_t kCramfsRootInode = 64;

// The data of every regular file under the directory whose entries take
// [at, at + size), depth first.
void cramfs_files(const std::vector<uint8_t>& im, uint32_t at, uint32_t size, int depth, std::vector<ByteRange>* out) {
  // Summed in 64 bits, so a large `at` plus `size` cannot wrap and slip past the bounds check; the
  // depth limit ends the recursion if directories point at each other.
  const uint64_t end = static_cast<uint64_t>(at) + size;
  if (depth > 8 || end > im.size()) return;
  while (static_cast<uint64_t>(at) + 12 <= end) {
    const uint32_t mode = get_le32(im.data() + at) & 0xFFFF;
    const uint32_t fsize = get_le32(im.data() + at + 4) & 0xFFFFFF;
    const uint32_t w = get_le32(im.data() + at + 8);
    // The low 6 bits hold the name length and the upper 26 the data offset, both in units of 4
    // bytes.
    const uint32_t namelen = (w & 63) * 4, offset = (w >> 6) * 4;
    if ((mode & 0xF000) == 0x4000) {
      cramfs_files(im, offset, fsize, depth + 1, out);
    } else if ((mode & 0xF000) == 0x8000 && fsize > 0) {
      // One 4-byte pointer per page stands before the data, each giving the end of its compressed
      // block. With fsize 5000 and offset 200 there are 2 blocks, so the table ends at 208, where
      // the data starts, and the pointer at 204 tells where it ends.
      const uint32_t blocks = (fsize + kCramfsPage - 1) / kCramfsPage;
      const uint64_t table_end = static_cast<uint64_t>(offset) + 4ull * blocks;
      if (table_end <= im.size()) {
        // The top two bits of a block pointer are flags in the cramfs format, so they are masked
        // off the address.
        const uint32_t last = get_le32(im.data() + table_end - 4) & 0x3FFFFFFF;
        out->push_back({static_cast<uint32_t>(table_end), last});
      }
    }
    at += 12 + namelen;
  }
}

}  // namespace

// The generator depends on `seed` alone, so equal arguments give equal bytes. `vocabulary` must
// not be 0, as it is a divisor; the final resize may cut the last word short.
std::vector<uint8_t> text_words(uint32_t n, uint32_t seed, uint32_t vocabulary) {
  std::vector<uint8_t> v;
  uint32_t x = seed;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    const std::string w = "w" + std::to_string((x >> 16) % vocabulary) + ((x & 0x3F) == 0 ? "\n" : " ");
    v.insert(v.end(), w.begin(), w.end());
  }
  v.resize(n);
  return v;
}

std::vector<uint8_t> zlib_image(const std::vector<uint8_t>& in, int level) {
  // compressBound covers the worst case, so the buffer suffices even for input that does not
  // shrink; compress2 then replaces n with the real length.
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::vector<uint8_t> out(n);
  if (compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), level) != Z_OK) return {};
  out.resize(n);
  return out;
}

std::vector<uint8_t> gzip_image(const std::vector<uint8_t>& in, int level, const std::string& dir) {
  write_file(dir + "plain", in);
  // -n leaves the file name and time out of the header, which keeps the output repeatable and the
  // header at the fixed 10 bytes chunk_ranges relies on.
  if (!run("gzip -n -" + std::to_string(level) + " -c " + dir + "plain > " + dir + "plain.gz")) return {};
  return read_file(dir + "plain.gz");
}

std::vector<uint8_t> cramfs_image(const std::vector<TreeFile>& files, const std::string& dir) {
  const std::string tree = dir + "tree", out = dir + "image.cramfs";
  // The tree is emptied first, or files of an image built earlier under the same prefix would end
  // up in this one.
  if (!run("rm -rf " + tree + " && mkdir -p " + tree)) return {};
  for (const auto& [name, bytes] : files) write_file(tree + "/" + name, bytes);
  if (!run("mkfs.cramfs " + tree + " " + out + " > /dev/null 2>&1")) return {};
  return read_file(out);
}

std::vector<ByteRange> chunk_ranges(const std::string& kind, const std::vector<uint8_t>& image) {
  const uint32_t n = static_cast<uint32_t>(image.size());
  // Leaves out the 2-byte zlib header and the 4-byte checksum: a 1000-byte stream gives {2, 996}.
  // For gzip the header is 10 bytes and the trailer 8. Any other kind, or an image too short,
  // gives an empty list.
  if (kind == "core" && n > 6) return {{2, n - 4}};
  if (kind == "zImage" && n > 18) return {{10, n - 8}};
  std::vector<ByteRange> out;
  if (kind == "cramfs" && n >= kCramfsRootInode + 12 && get_le32(image.data()) == kCramfsMagic) {
    const uint32_t size = get_le32(image.data() + kCramfsRootInode + 4) & 0xFFFFFF;
    const uint32_t offset = (get_le32(image.data() + kCramfsRootInode + 8) >> 6) * 4;
    cramfs_files(image, offset, size, 0, &out);
  }
  return out;
}

bool sector_inside_chunk(uint32_t sector, uint32_t sector_size, const std::vector<ByteRange>& chunks) {
  // With 4096-byte sectors and a chunk {2, 9000}, sectors 1 and 2 count, but sector 0 does not,
  // since it starts before the chunk.
  const uint64_t p = static_cast<uint64_t>(sector) * sector_size;
  return std::any_of(chunks.begin(), chunks.end(), [p](const ByteRange& c) { return c.first < p && p < c.second; });
}

CompDelta build_comp_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                           const std::string& kind, uint32_t sector_size, uint32_t buffers, bool lzma,
                           const std::string& dir) {
  write_file(dir + "old.img", old_image);
  write_file(dir + "new.img", new_image);
  // Without this, a delta left by an earlier run could be taken for the output of a tool that
  // answered 0 but wrote nothing.
  std::remove((dir + "out.delta").c_str());
  // Options already set in the environment are kept and exitcode is appended after them, so that
  // it takes effect over an earlier setting.
  const std::string cmd = std::string("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=86\" ") +
                          "UBSAN_OPTIONS=\"${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=86\" " + FOTA_DELTA_TOOL + " " + dir + "old.img " + dir + "new.img " + dir +
                          "out.delta --compressed " + kind + " --sector-size " + std::to_string(sector_size) +
                          " --buffers " + std::to_string(buffers) + (lzma ? " --lzma" : "") + " > " + dir +
                          "builder.log 2>&1";
  CompDelta d;
  const int w = std::system(cmd.c_str());
  d.status = w == -1 ? -1 : WIFEXITED(w) ? WEXITSTATUS(w) : WIFSIGNALED(w) ? 128 + WTERMSIG(w) : -1;
  d.built = d.status == 0;
  if (d.built) d.bytes = read_file(dir + "out.delta");
  if (d.bytes.empty()) d.built = false;
  const std::vector<uint8_t> log = read_file(dir + "builder.log");
  std::string text(log.begin(), log.end());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Trailing newlines are gone by now, so the text behind the last remaining one is the last line:
  // "a\nb\n" gives "b".
  d.message = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  return d;
}

Target comp_target(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image, uint32_t block) {
  const size_t larger = std::max(old_image.size(), new_image.size());
  // Rounds up to whole blocks and adds 4: for a larger image of 13000 bytes and 4096-byte blocks
  // that is 4 + 4 = 8 blocks.
  return target_with(old_image, static_cast<uint32_t>((larger + block - 1) / block + 4), block);
}

RunResult run_comp_engine(const std::vector<uint8_t>& delta, Target& t, uint32_t op, engine_test::ReadModel model,
                          uint32_t block, uint32_t sector_size, uint32_t buffers, const std::function<void()>& arm) {
  engine_test::TestPort& p = engine_test::port();
  const uint32_t per_buffer = sector_size / block;
  std::vector<uint32_t> bck(static_cast<size_t>(buffers) * per_buffer);
  // Lists each backup block by its address, buffer after buffer. Two buffers of 8192 with
  // 4096-byte blocks give 0, 4096, 8192 and 12288; sector_size must be a multiple of block.
  for (size_t i = 0; i < bck.size(); i++) bck[i] = static_cast<uint32_t>(i * block);
  // Only grows the backup, so what a cut run saved there is still present for the resume.
  if (t.backup.size() < bck.size() * block) t.backup.resize(bck.size() * block, 0xFF);
  prepare_run(delta, t, op, model, block, static_cast<uint32_t>(bck.size()));
  if (arm) arm();
  const uint32_t zeros[3] = {0, 0, 0};
  const EngineError r = update_image(&p, 0, static_cast<uint32_t>(t.flash.size()), p.ram_start, p.ram_size, 0, 0,
                                     bck.data(), buffers, op, 12, zeros);
  t.flash = p.flash;
  t.backup = p.backup;
  return RunResult{r, p.count("VN_WriteBlock"), p.count("VN_WriteBackupBlock")};
}

bool engine_admits(const std::string& kind) {
  const uint32_t type = kind == "core"     ? COMP_CORE
                        : kind == "zImage" ? COMP_ZIMAGE
                        : kind == "cramfs" ? COMP_CRAMFS
                        : kind == "pkzip"  ? COMP_PKZIP
                        : kind == "param"  ? COMP_PARAM
                                           : COMP_NONE;
  // A kind without a mapping ends as COMP_NONE and is turned down without asking the engine.
  return type != COMP_NONE && comp_type_supported(type);
}

std::string fresh_dir(const std::string& name) {
  const std::string d = testing::TempDir() + name + "/";
  // Whatever an earlier call with the same name left is deleted, so tests that run side by side
  // need different names.
  EXPECT_TRUE(run("rm -rf " + d + " && mkdir -p " + d)) << d;
  return d;
}

}  // namespace image_test
