// Throughput of the codecs' inflate and deflate against the system zlib on
// the same inputs in one run, reported as ratios (codecs / zlib; above 1 is
// faster). Build with the host preset (optimised).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "tests/codecs/codec_test_deflate.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double seconds_per_run(F&& f) {
  // Repeat until at least 0.3 s have passed; the best of three such rounds.
  double best = 1e9;
  for (int round = 0; round < 3; round++) {
    int runs = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      f();
      runs++;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 0.3);
    best = std::min(best, elapsed / runs);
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
  double in_ours = 0, in_ref = 0, de_ours = 0, de_ref = 0, bytes = 0;
  std::printf("%-36s %10s %12s %12s %12s %12s\n", "file", "bytes", "inflate MB/s", "zlib MB/s", "deflate MB/s",
              "zlib MB/s");
  for (const CorpusFile& f : files) {
    const Bytes& data = f.data;
    const Bytes z = zlib_compress(data, 6);
    Bytes out(data.size());
    FlavourScope fl(1, 6);

    const double t_in = seconds_per_run([&] {
      codec_decompress(z.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                       static_cast<uint32_t>(z.size()), 0, mal_allocate_from_end, mal_set_free_finish,
                       static_cast<uint32_t>(out.size()));
    });
    if (out != data) {
      std::printf("inflate mismatch on %s\n", f.name.c_str());
      return 1;
    }
    const double t_in_ref = seconds_per_run([&] {
      uLongf n = static_cast<uLongf>(out.size());
      uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size()));
    });
    Bytes ours;
    const double t_de = seconds_per_run([&] { ours = codec_deflate(data, 1u << 30, data.size() + 4096); });
    if (ours != z) {
      std::printf("deflate differs from zlib on %s\n", f.name.c_str());
      return 1;
    }
    const double t_de_ref = seconds_per_run([&] { zlib_compress(data, 6); });
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("%-36s %10zu %12.1f %12.1f %12.1f %12.1f\n", f.name.c_str(), data.size(), mb / t_in, mb / t_in_ref,
                mb / t_de, mb / t_de_ref);
    in_ours += t_in;
    in_ref += t_in_ref;
    de_ours += t_de;
    de_ref += t_de_ref;
    bytes += mb;
  }
  std::printf("\ntotal %.1f MB, level 6 zlib streams\n", bytes);
  std::printf("inflate: codecs %.1f MB/s, zlib %.1f MB/s, ratio %.2f (goal 0.90)\n", bytes / in_ours, bytes / in_ref,
              in_ref / in_ours);
  std::printf("deflate: codecs %.1f MB/s, zlib %.1f MB/s, ratio %.2f (goal 0.90)\n", bytes / de_ours, bytes / de_ref,
              de_ref / de_ours);
  return 0;
}
