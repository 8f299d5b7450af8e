// Throughput of the engine's signature next to zlib's crc32 on the same
// buffers, in one run; the ratio is what matters.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "engine/image/calc_sig.h"

namespace {

// The fixed seed gives both benchmarks the same bytes in every run. Each byte is the top of the
// 32-bit state, as the low bits of such a generator repeat after short periods: the first state is
// 1025555898, which gives 61.
std::vector<uint8_t> buffer(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 7;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

void BM_calc_sig(benchmark::State& state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  uint32_t sig = 0;
  for (auto _ : state) {
    // Each result seeds the next call, so the iterations form a chain and none can be dropped as
    // repeated work.
    sig = calc_sig(sig, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_zlib_crc32(benchmark::State& state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_calc_sig)->Arg(4096)->Arg(131072);
BENCHMARK(BM_zlib_crc32)->Arg(4096)->Arg(131072);

}  // namespace

BENCHMARK_MAIN();
