// Throughput of the codecs' inflate and deflate against the system zlib on
// the same inputs in one run, at levels 1, 6 and 9, reported as ratios
// (codecs / zlib; above 1 is faster). Build with the host preset
// (optimised).
#include <zlib.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tests/codecs/codec_test_deflate.h"

namespace {

// CPU time of this thread: on a loaded machine, time spent waiting for a
// core counts for neither side.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Times {
  double ours, ref;
};

// CPU seconds per call of each side: rounds of at least 0.2 s, the two sides
// taking turns so that a change in the machine's load meets both; the best
// round of five per side.
template <typename F, typename G>
Times seconds_per_run(F&& ours, G&& ref) {
  auto round = [](auto& f) {
    int runs = 0;
    const double start = cpu_seconds();
    double elapsed = 0;
    do {
      f();
      runs++;
      elapsed = cpu_seconds() - start;
    } while (elapsed < 0.2);
    return elapsed / runs;
  };
  Times best{1e9, 1e9};
  for (int i = 0; i < 5; i++) {
    best.ours = std::min(best.ours, round(ours));
    best.ref = std::min(best.ref, round(ref));
  }
  return best;
}

Bytes zlib_compress(const Bytes& in, int level) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  Bytes out(n);
  compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), level);
  out.resize(n);
  return out;
}

}  // namespace

int main() {
  arena_reset();
  const std::vector<CorpusFile>& files = corpus(4 << 20);
  double bytes = 0;
  for (const CorpusFile& f : files) bytes += static_cast<double>(f.data.size()) / 1e6;
  std::printf("corpus: %zu files, %.1f MB; MB/s of uncompressed data, best of 5 rounds\n", files.size(), bytes);
  std::printf("%-6s %14s %14s %7s %14s %14s %7s\n", "level", "inflate", "zlib inflate", "ratio", "deflate",
              "zlib deflate", "ratio");
  bool met = true;
  for (int level : {1, 6, 9}) {
    std::vector<Bytes> z;
    for (const CorpusFile& f : files) z.push_back(zlib_compress(f.data, level));
    FlavourScope fl(1, static_cast<uint32_t>(level));
    // Both sides checked once: the codecs' output equals zlib's.
    for (size_t i = 0; i < files.size(); i++) {
      Bytes out(files[i].data.size());
      const uint32_t n = codec_decompress(z[i].data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                          static_cast<uint32_t>(z[i].size()), 0, mal_allocate_from_end,
                                          mal_set_free_finish, static_cast<uint32_t>(out.size()));
      if (n != out.size() || out != files[i].data) {
        std::printf("inflate mismatch on %s at level %d\n", files[i].name.c_str(), level);
        return 1;
      }
      if (codec_deflate(files[i].data, 1u << 30, files[i].data.size() + 4096) != z[i]) {
        std::printf("deflate differs from zlib on %s at level %d\n", files[i].name.c_str(), level);
        return 1;
      }
    }
    Bytes out((4 << 20) + 4096);
    const Times in = seconds_per_run(
        [&] {
          for (size_t i = 0; i < files.size(); i++)
            codec_decompress(z[i].data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             static_cast<uint32_t>(z[i].size()), 0, mal_allocate_from_end, mal_set_free_finish,
                             static_cast<uint32_t>(out.size()));
        },
        [&] {
          for (size_t i = 0; i < files.size(); i++) {
            uLongf n = static_cast<uLongf>(out.size());
            uncompress(out.data(), &n, z[i].data(), static_cast<uLong>(z[i].size()));
          }
        });
    const Times de = seconds_per_run(
        [&] {
          for (const CorpusFile& f : files) codec_deflate(f.data, 1u << 30, f.data.size() + 4096);
        },
        [&] {
          for (const CorpusFile& f : files) zlib_compress(f.data, level);
        });
    const double t_in = in.ours, t_in_ref = in.ref, t_de = de.ours, t_de_ref = de.ref;
    const double r_in = t_in_ref / t_in, r_de = t_de_ref / t_de;
    met = met && r_in >= 0.95 && r_de >= 0.95;
    std::printf("%-6d %14.1f %14.1f %7.2f %14.1f %14.1f %7.2f\n", level, bytes / t_in, bytes / t_in_ref, r_in,
                bytes / t_de, bytes / t_de_ref, r_de);
  }
  std::printf("ratio: codecs / system zlib (zlib streams, whole buffers); goal 0.95 at every level: %s\n",
              met ? "met" : "NOT met");
  return 0;
}
