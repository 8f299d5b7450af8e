// Sweep over random edit scripts (seeded): every delta decodes to the new
// image and survives a torn write at every flash write of the in-place model.
#include <gtest/gtest.h>

#include "tests/delta_builder/inplace_sim.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/delta_builder/delta_decoder.h"
#include "tools/delta_builder/delta_fixtures.h"

namespace {

// Xorshift generator: a zero state would stay zero for good, so the seed must be non-zero. next(n)
// gives 0 to n - 1, or 0 when n is 0.
struct Rng {
  uint32_t x;
  uint32_t next(uint32_t n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return n ? x % n : 0;
  }
};

// Applies one to six edits, each on the result of the one before. Lengths come from the old size,
// so a block may run past the end of n and is clamped there.
std::vector<uint8_t> edit(const std::vector<uint8_t>& old, Rng& r) {
  std::vector<uint8_t> n = old;
  for (uint32_t op = 0, ops = 1 + r.next(6); op < ops; ++op) {
    uint32_t len = 1 + r.next(static_cast<uint32_t>(old.size() / 3));
    uint32_t at = r.next(static_cast<uint32_t>(n.size()));
    switch (r.next(4)) {
      case 0:  // insert
        // The insert opens a zeroed gap and may reallocate, so begin() is taken again for the
        // copy.
        n.insert(n.begin() + at, len, 0), std::copy_n(fixture_bytes(len, r.next(1000)).begin(), len, n.begin() + at);
        break;
      case 1:  // delete
        n.erase(n.begin() + at, n.begin() + std::min<size_t>(n.size(), at + len));
        break;
      case 2: {  // move a block elsewhere
        // Drawn before the erase, so it can lie past the shortened image: with 100 bytes, moving
        // 30 from 60 to 90 leaves 70, and the block is appended at 70.
        uint32_t to = r.next(static_cast<uint32_t>(n.size()));
        std::vector<uint8_t> blk = slice(n, at, std::min<size_t>(n.size(), at + len));
        n.erase(n.begin() + at, n.begin() + at + static_cast<long>(blk.size()));
        n.insert(n.begin() + std::min<size_t>(to, n.size()), blk.begin(), blk.end());
        break;
      }
      default:  // scattered byte changes
        // The XOR value is 1 to 255, so each byte visited really changes.
        for (uint32_t i = at; i < n.size() && i < at + len; i += 1 + r.next(40)) n[i] ^= static_cast<uint8_t>(1 + r.next(255));
    }
    if (n.empty()) n.push_back(1);
  }
  return n;
}

TEST(DeltaSweep, RandomEditScripts) {
  uint64_t cuts = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    Rng r{seed * 7919u};
    const uint32_t S = 64u << r.next(3);
    std::vector<uint8_t> old = fixture_bytes(S * (2 + r.next(10)) + r.next(S), seed);
    std::vector<uint8_t> neu = edit(old, r);
    DeltaBuildOptions opt;
    opt.sector_size = S;
    opt.num_buffers = 1 + r.next(3);
    // With three buffers this picks 0 or 1, never the last buffer.
    if (opt.num_buffers > 2) opt.data_slot = r.next(opt.num_buffers - 1);
    DeltaBuildResult res = build_delta_ex(old, neu, opt);
    ASSERT_FALSE(res.delta.empty()) << "seed " << seed << ": " << res.error;
    DecodeResult dec = delta_decode(res.delta, old);
    ASSERT_TRUE(dec.ok) << "seed " << seed << ": " << dec.error;
    ASSERT_EQ(dec.image, neu) << "seed " << seed;
    const DecodedSection& sec = dec.sections[0];
    InplaceSim clean(sec, old, neu);
    ASSERT_TRUE(clean.run());
    ASSERT_EQ(clean.image(), neu) << "seed " << seed;
    // The uninterrupted run's write count bounds the cuts. Each cut starts from a fresh
    // simulation, whose second run resumes from the state the torn write left.
    for (uint64_t cut = 0; cut < clean.writes(); ++cut) {
      InplaceSim sim(sec, old, neu);
      ASSERT_FALSE(sim.run(cut, CutMode::TORN));
      ASSERT_TRUE(sim.run());
      ASSERT_EQ(sim.image(), neu) << "seed " << seed << " cut " << cut;
      ++cuts;
    }
  }
  EXPECT_GT(cuts, 1000u);
}

}  // namespace
