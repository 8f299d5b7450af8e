// Per compressed pair of the demo images (the gzip-wrapped boot image, the
// zlib DSP image, the cramfs recovery image in a release and in a pair of
// small edits only): the size of the compressed delta (`fota-delta
// --compressed KIND`, raw and LZMA streams) and of a plain delta over the
// same flash bytes, next to bsdiff's and xdelta3's patches of the
// compressed images (the goals take the smaller compressed delta), at the
// handset's sector size; then, at the handset's sector size and at a
// smaller one (several sectors per image), the compressed update
// (`fota-apply`) against a plain update of the same uncompressed data (each
// compressed range of both images replaced by its inflated bytes): flash
// writes per target sector, the engine's throughput (new uncompressed bytes
// per second of engine time, the best of a few runs) and the engine arena's
// high-water mark of both (fota-apply's). The goals are
// checked and printed: the compressed delta smaller than both peers'
// patches on every pair, at most a quarter of bsdiff's on the pair of small
// edits, and the compressed update's writes at most 1.1 times the plain
// update's.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/peer_patch/peer_patch.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kImages = FOTA_DEMO_IMAGES;
const std::string kDir = "/tmp/bench_compressed";
constexpr uint32_t kHandsetSector = 131072;  // the handset's: one NAND block
// The updates' sector sizes: the handset's, and one that splits every image
// into several sectors (a compressed delta needs a sector to hold a saved
// decompressor state with its 32 KiB window).
constexpr uint32_t kUpdateSectors[] = {kHandsetSector, 16384};
constexpr int kTimedRuns = 5;
constexpr uint32_t kHead = 4096;    // the ELF wrapper in front of every payload

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

std::string first_line(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

uint32_t le32(const Bytes& b, size_t at) {
  return at + 4 > b.size() ? 0 : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// A compressed range of an image: [start, end), zlib (15) or gzip (31).
struct Range {
  size_t start, end;
  int window_bits;
};

// Every compressed block of a little-endian cramfs image that starts at
// `base`: the blocks of each regular file, found by walking the directories
// from the root inode.
void cramfs_blocks(const Bytes& img, size_t base, size_t inode, int depth, std::vector<Range>* out) {
  if (depth > 32 || inode + 12 > img.size()) return;
  const uint32_t mode = le32(img, inode) & 0xFFFF, size = le32(img, inode + 4) & 0xFFFFFF;
  const size_t data = base + size_t{le32(img, inode + 8) >> 6} * 4;
  if ((mode & 0xF000) == 0x4000) {  // directory: its entries' inodes
    for (size_t at = data; at + 12 <= data + size && at + 12 <= img.size();)
      cramfs_blocks(img, base, at, depth + 1, out), at += 12 + (le32(img, at + 8) & 0x3F) * 4;
  } else if ((mode & 0xF000) == 0x8000 || (mode & 0xF000) == 0xA000) {
    const size_t blocks = (size + 4095) / 4096;
    size_t start = data + 4 * blocks;
    for (size_t k = 0; k < blocks; k++) {
      const size_t end = base + (le32(img, data + 4 * k) & 0x3FFFFFFF);
      if (end > start && end <= img.size()) out->push_back({start, end, 15});
      start = end;
    }
  }
}

std::vector<Range> compressed_ranges(const std::string& kind, const Bytes& img) {
  if (kind == "core") return {{kHead, img.size(), 15}};
  if (kind == "zImage") return {{kHead, img.size(), 31}};
  std::vector<Range> r;
  cramfs_blocks(img, kHead, kHead + 64, 0, &r);
  std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return r;
}

bool inflate_range(const Bytes& img, const Range& r, Bytes* out) {
  z_stream z{};
  if (inflateInit2(&z, r.window_bits) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(img.data() + r.start);
  z.avail_in = static_cast<uInt>(r.end - r.start);
  uint8_t buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), buf, buf + (sizeof buf - z.avail_out));
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// The image with every compressed range replaced by its inflated bytes.
bool uncompressed(const std::string& kind, const Bytes& img, Bytes* out) {
  size_t at = 0;
  out->clear();
  const std::vector<Range> ranges = compressed_ranges(kind, img);
  for (const Range& r : ranges) {
    out->insert(out->end(), img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(r.start));
    if (!inflate_range(img, r, out)) return false;
    at = r.end;
  }
  out->insert(out->end(), img.begin() + static_cast<long>(at), img.end());
  return !ranges.empty();
}

// fota-delta OLD NEW OUT with `options`; the delta's size, or -1 with the
// tool's first line of complaint in *why.
int64_t make_delta(const Bytes& a, const Bytes& b, const std::string& options, const std::string& delta,
                   std::string* why, uint32_t sector) {
  write_file(kDir + "/old", a);
  write_file(kDir + "/new", b);
  std::remove(delta.c_str());
  const std::string cmd = std::string(FOTA_DELTA_PATH) + " " + kDir + "/old " + kDir + "/new " + delta +
                          " --sector-size " + std::to_string(sector) + " " + options + " >" + kDir + "/log 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    *why = first_line(kDir + "/log");
    return -1;
  }
  return static_cast<int64_t>(read_file(delta).size());
}

// What fota-apply reports of one update: writes per target sector in all
// (backup writes included), the arena high-water mark and the engine time
// (the least of kTimedRuns runs); writes -1 when the update fails or does
// not give the new image.
struct Applied {
  double writes = -1;
  uint64_t sectors = 0;  // target sectors written
  uint64_t arena = 0;
  double seconds = 0;
  double total() const { return writes * double(sectors); }
};

Applied apply(const Bytes& a, const Bytes& b, const std::string& delta, uint32_t sector, std::string* why) {
  const std::string out = kDir + "/applied";
  const std::string cmd = std::string(FOTA_APPLY_PATH) + " " + kDir + "/old " + delta + " " + out +
                          " --block-size " + std::to_string(sector) + " >" + kDir + "/apply.log 2>&1";
  Applied r;
  for (int run = 0; run < kTimedRuns; run++) {
    write_file(kDir + "/old", a);
    if (std::system(cmd.c_str()) != 0) {
      *why = first_line(kDir + "/apply.log");
      return Applied{};
    }
    if (read_file(out) != b) {
      *why = "fota-apply did not give the new image";
      return Applied{};
    }
    std::ifstream log(kDir + "/apply.log");
    double seconds = -1;
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find("backup block writes, ");
      if (at != std::string::npos) r.writes = std::atof(line.c_str() + at + 21);
      if (line.rfind("flash writes: ", 0) == 0) r.sectors = std::strtoull(line.c_str() + 14, nullptr, 10);
      if (line.rfind("arena high-water ", 0) == 0) r.arena = std::strtoull(line.c_str() + 17, nullptr, 10);
      if (line.rfind("engine time ", 0) == 0) seconds = std::atof(line.c_str() + 12);
    }
    if (r.writes < 0 || seconds < 0) {
      *why = "no flash write count or engine time in fota-apply's output";
      return Applied{};
    }
    if (run == 0 || seconds < r.seconds) r.seconds = seconds;
  }
  return r;
}

struct Pair {
  const char* name;
  const char* kind;
  std::string old_file, new_file;
  bool small_edits;
};

}  // namespace

int main() {
  std::system(("mkdir -p " + kDir).c_str());
  const std::vector<Pair> pairs = {
      {"boot v1->v2", "zImage", "boot_v1.zimage.elf", "boot_v2.zimage.elf", false},
      {"dsp v1->v2", "core", "dsp_v1.core.elf", "dsp_v2.core.elf", false},
      {"recovery v1->v2", "cramfs", "recovery_v1.cramfs.elf", "recovery_v2.cramfs.elf", false},
      {"recovery v1->v3", "cramfs", "recovery_v1.cramfs.elf", "recovery_v3.cramfs.elf", true},
  };
  std::printf("compressed pairs (sector %u bytes, the handset's); sizes in bytes\n", kHandsetSector);
  std::printf("deltas: compressed (raw and LZMA streams) and plain over the flash bytes (LZMA)\n");
  std::printf("%-16s %-7s %7s %7s %8s %8s %8s %8s %8s  %s\n", "pair", "kind", "old", "new", "comp", "comp", "plain",
              "bsdiff", "xdelta3", "goal");
  std::printf("%-16s %-7s %7s %7s %8s %8s %8s\n", "", "", "", "", "raw", "lzma", "lzma");
  bool all_goals = true;
  std::vector<std::string> notes;
  struct Updates {
    std::string pair;
    uint32_t sector = 0;
    size_t bytes = 0;  // the new image's uncompressed data
    Applied compressed, plain;
  };
  std::vector<Updates> updates;
  for (const Pair& p : pairs) {
    const Bytes a = read_file(kImages + "/" + p.old_file), b = read_file(kImages + "/" + p.new_file);
    if (a.empty() || b.empty()) {
      std::printf("%-16s missing image under %s\n", p.name, kImages.c_str());
      return 1;
    }
    std::string why;
    const std::string comp_delta = kDir + "/compressed.delta";
    const std::string kind = std::string("--compressed ") + p.kind;
    const int64_t comp_lzma = make_delta(a, b, "--lzma " + kind, kDir + "/lzma.delta", &why, kHandsetSector);
    const int64_t comp_raw = make_delta(a, b, kind, kDir + "/raw.delta", &why, kHandsetSector);
    if (comp_raw < 0) notes.push_back(std::string(p.name) + ": no compressed delta: " + why);
    const int64_t comp = comp_lzma >= 0 && comp_lzma < comp_raw ? comp_lzma : comp_raw;
    const int64_t plain = make_delta(a, b, "--lzma", kDir + "/plain.delta", &why, kHandsetSector);
    const peer_patch::Sizes peers = peer_patch::patch_sizes(a, b, kDir);
    bool goal = comp >= 0 && peers.bsdiff >= 0 && peers.xdelta3 >= 0 && comp < peers.bsdiff && comp < peers.xdelta3;
    if (p.small_edits) goal = goal && comp * 4 <= peers.bsdiff;
    all_goals = all_goals && goal;
    std::printf("%-16s %-7s %7zu %7zu %8s %8s %8s %8s %8s  %s\n", p.name, p.kind, a.size(), b.size(),
                peer_patch::size_text(comp_raw).c_str(), peer_patch::size_text(comp_lzma).c_str(),
                peer_patch::size_text(plain).c_str(),
                peer_patch::size_text(peers.bsdiff).c_str(), peer_patch::size_text(peers.xdelta3).c_str(),
                goal ? "met" : (p.small_edits ? "NOT MET (< both, <= bsdiff/4)" : "NOT MET (< both)"));

    Bytes ua, ub;
    const bool inflated = uncompressed(p.kind, a, &ua) && uncompressed(p.kind, b, &ub);
    if (!inflated) notes.push_back(std::string(p.name) + ": the images do not inflate");
    for (const uint32_t sector : kUpdateSectors) {
      Updates u;
      u.pair = p.name;
      u.sector = sector;
      u.bytes = ub.size();
      const std::string at = std::string(p.name) + " at " + std::to_string(sector) + ": ";
      if (make_delta(a, b, kind, comp_delta, &why, sector) < 0)
        notes.push_back(at + "no compressed delta: " + why);
      else if ((u.compressed = apply(a, b, comp_delta, sector, &why)).writes < 0)
        notes.push_back(at + "compressed update: " + why);
      if (!inflated) {
      } else if (make_delta(ua, ub, "", kDir + "/uncompressed.delta", &why, sector) < 0) {
        notes.push_back(at + "no plain delta of the uncompressed data: " + why);
      } else if ((u.plain = apply(ua, ub, kDir + "/uncompressed.delta", sector, &why)).writes < 0) {
        notes.push_back(at + "plain update: " + why);
      }
      updates.push_back(u);
    }
  }
  std::printf("\ncompressed update against a plain update of the same uncompressed data:\n"
              "flash writes per target sector and in all (backup writes included; the goal is on the first),\n"
              "engine throughput in MiB of new uncompressed data per second (best of %d runs),\n"
              "engine arena high-water in bytes\n",
              kTimedRuns);
  std::printf("%-16s %7s %7s %7s %6s %5s %6s %6s %8s %8s %9s %9s\n", "pair", "sector", "writes", "plain", "ratio",
              "goal", "all", "plain", "MiB/s", "plain", "arena", "plain");
  auto num = [](bool ok, const char* format, double v) {
    char b[32] = "n/a";
    if (ok) std::snprintf(b, sizeof b, format, v);
    return std::string(b);
  };
  auto rate = [](const Applied& a, size_t bytes) { return a.seconds > 0 ? bytes / a.seconds / 1048576.0 : 0.0; };
  for (const Updates& u : updates) {
    const bool c = u.compressed.writes >= 0, p = u.plain.writes >= 0;
    const bool both = c && u.plain.writes > 0;
    const bool goal = both && u.compressed.writes <= 1.1 * u.plain.writes;
    all_goals = all_goals && goal;
    std::printf("%-16s %7u %7s %7s %6s %5s %6s %6s %8s %8s %9s %9s\n", u.pair.c_str(), u.sector,
                num(c, "%.2f", u.compressed.writes).c_str(), num(p, "%.2f", u.plain.writes).c_str(),
                num(both, "%.2f", u.compressed.writes / u.plain.writes).c_str(), goal ? "met" : "NOT",
                num(c, "%.0f", u.compressed.total()).c_str(), num(p, "%.0f", u.plain.total()).c_str(),
                num(c && u.compressed.seconds > 0, "%.1f", rate(u.compressed, u.bytes)).c_str(),
                num(p && u.plain.seconds > 0, "%.1f", rate(u.plain, u.bytes)).c_str(),
                num(c, "%.0f", double(u.compressed.arena)).c_str(), num(p, "%.0f", double(u.plain.arena)).c_str());
  }
  for (const std::string& n : notes) std::printf("note: %s\n", n.c_str());
  std::printf("goals: %s\n", all_goals ? "all met" : "not all met");
  return 0;
}
