#include "tests/engine_image/fixtures.h"

#include "tests/engine_image/image_harness.h"

namespace image_test {

namespace {

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + to);
}

}  // namespace

std::vector<Fixture> hand_fixtures() {
  std::vector<Fixture> f;
  const std::vector<uint8_t> old4 = random_bytes(4 * kBlock, 1);
  {
    // Diff edits that straddle sector boundaries; sector 3 stays.
    DeltaSpec s;
    s.old_image = old4;
    s.new_image = old4;
    for (uint32_t i = 4090; i < 4100; i++) s.new_image[i] += 1;
    for (uint32_t i = 8000; i < 8300; i += 3) s.new_image[i] ^= 0x5A;
    s.pieces = {{0, 0, 4 * kBlock}};
    f.push_back({"diff_across_boundaries", s});
  }
  {
    // The first piece's last bytes change: its runs end with a diff run and
    // the empty closing copy run, then literals, then the next piece.
    DeltaSpec s;
    s.old_image = old4;
    s.new_image = cat({slice(old4, 0, 5000), random_bytes(700, 4), slice(old4, 5000, old4.size())});
    for (uint32_t i = 4997; i < 5000; i++) s.new_image[i] ^= 0x33;
    s.pieces = {{0, 0, 5000}, {5000, 5700, static_cast<uint32_t>(old4.size()) - 5000}};
    s.keep_trailing_diff = true;
    f.push_back({"piece_ends_in_diff", s});
  }
  {
    // 1001 literal bytes inserted: every later sector reads the tail of the
    // sector before it, which is already rewritten (kept in a slot).
    DeltaSpec s;
    s.old_image = old4;
    s.new_image = cat({slice(old4, 0, 5000), random_bytes(1001, 2), slice(old4, 5000, old4.size())});
    s.new_image[9000] ^= 1;
    s.pieces = {{0, 0, 5000}, {5000, 6001, static_cast<uint32_t>(old4.size()) - 5000}};
    f.push_back({"insert_odd_length", s});
  }
  {
    // Literal region in the middle, the image shrinks by 5384 bytes.
    DeltaSpec s;
    s.old_image = old4;
    s.new_image = cat({slice(old4, 0, 3000), random_bytes(2000, 3), slice(old4, 8000, 14000)});
    s.pieces = {{0, 0, 3000}, {8000, 5000, 6000}};
    f.push_back({"literals_shrink", s});
  }
  {
    // Growth into sectors beyond the old end, last sector partial.
    DeltaSpec s;
    s.old_image = slice(old4, 0, 2 * kBlock);
    s.new_image = cat({slice(old4, 0, 2 * kBlock), random_bytes(5000, 4)});
    s.new_image[6000] += 3;
    s.pieces = {{0, 0, 2 * kBlock}};
    f.push_back({"growth_partial_last", s});
  }
  {
    // Two regions swapped across a sector boundary, updated out of order:
    // sector 0 reads bytes of sector 1, which position 0 rewrites first.
    DeltaSpec s;
    s.old_image = old4;
    s.new_image = cat({slice(old4, 5000, 8000), slice(old4, 0, 3000), slice(old4, 6000, old4.size())});
    s.pieces = {{5000, 0, 3000}, {0, 3000, 3000}, {6000, 6000, static_cast<uint32_t>(old4.size()) - 6000}};
    s.order = {1, 0};
    f.push_back({"swap_out_of_order", s});
  }
  return f;
}

TwoStretches two_stretches() {
  TwoStretches s;
  s.a = s.b = hand_fixtures()[0].spec;
  s.b.old_image = random_bytes(4 * kBlock, 9);
  s.b.new_image = s.b.old_image;
  s.b.new_image[100] ^= 1;
  s.b.new_image[3 * kBlock + 5] ^= 2;
  s.old_all = s.a.old_image;
  s.old_all.insert(s.old_all.end(), s.b.old_image.begin(), s.b.old_image.end());
  s.new_all = s.a.new_image;
  s.new_all.insert(s.new_all.end(), s.b.new_image.begin(), s.b.new_image.end());
  return s;
}

}  // namespace image_test
