#include "tests/engine_image/fixup_fixture.h"

#include <algorithm>
#include <random>

namespace image_test {

namespace {

uint32_t ld32(const std::vector<uint8_t>& b, uint32_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void st32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
int32_t sext24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }

bool is_branch(uint32_t w) { return (w & 0x0E000000) == 0x0A000000; }

// A data-processing word: neither a branch nor a literal load.
uint32_t data_word(std::mt19937& r) { return 0xE0000000 | (r() & 0x00FFFFFF); }

// Where the old code goes: pieces, sizes, update order, and the stretch
// [noneFrom, noneTo) of FixupKind 6 between two ARM entries.
struct Layout {
  std::vector<Piece> pieces;
  uint32_t oldSize, newSize;
  std::vector<uint16_t> order;
  uint32_t noneFrom, noneTo;
};

int64_t shift_of(const Layout& l, uint32_t old_pos) {
  for (const Piece& p : l.pieces)
    if (old_pos >= p.old_off && old_pos < p.old_off + p.len) return int64_t{p.new_off} - p.old_off;
  return 0;
}

// An old target that both translations place alike: inside a reused piece,
// or beyond both images.
uint32_t target(const Layout& l, std::mt19937& r) {
  if (r() % 8 == 0) return std::max(l.oldSize, l.newSize) + 4 * (r() % 1024);
  const Piece& p = l.pieces[r() % l.pieces.size()];
  return p.old_off + 4 * (r() % (p.len / 4));
}

FixupFixture arm_code(const Layout& l, uint32_t sz, uint32_t seed) {
  const uint32_t kOldSize = l.oldSize, kNewSize = l.newSize, kNoneFrom = l.noneFrom, kNoneTo = l.noneTo;
  std::mt19937 r(seed);
  FixupFixture fx;
  DeltaSpec& s = fx.spec;
  s.sector_size = sz;
  s.order = l.order;
  std::vector<uint8_t>& old = s.old_image;
  old.assign(kOldSize, 0);
  for (uint32_t p = 0; p < kOldSize; p += 4) {
    uint32_t w = data_word(r);
    if (r() % 4 == 0) {
      // B<cond>, BL, or BLX to a half-word.
      const uint32_t kind = r() % 3;
      const uint32_t t = target(l, r) + (kind == 2 ? 2 * (r() % 2) : 0);
      const uint32_t dist = t - p - 8;
      if (kind == 0) w = 0x0A000000 | ((dist >> 2) & 0xFFFFFF);
      if (kind == 1) w = 0xEB000000 | ((dist >> 2) & 0xFFFFFF);
      if (kind == 2) w = 0xFA000000 | ((dist >> 1) & 1) << 24 | ((dist >> 2) & 0xFFFFFF);
    }
    st32(old, p, w);
  }
  s.pieces = l.pieces;
  const std::vector<Piece>& kPieces = l.pieces;

  // Copy runs: the old words at their new places, branches retargeted
  // where the shift is a multiple of 4 and the entry's kind is ARM.
  std::vector<uint8_t>& kept = s.rebuilt;
  kept.assign(kNewSize, 0);
  std::vector<uint32_t> candidates((kNewSize + sz - 1) / sz, 0);
  for (const Piece& pc : kPieces) {
    const uint32_t d = pc.new_off - pc.old_off;
    for (uint32_t i = 0; i < pc.len; i++) kept[pc.new_off + i] = old[pc.old_off + i];
    if (d % 4) continue;
    for (uint32_t i = 0; i < pc.len; i += 4) {
      const uint32_t pos = pc.new_off + i, w = ld32(old, pc.old_off + i);
      if (!is_branch(w) || (pos >= kNoneFrom && pos < kNoneTo)) continue;
      const uint32_t h = (w >> 28) == 0xF ? 2 * ((w >> 24) & 1) : 0;
      const uint32_t told = pc.old_off + i + 8 + static_cast<uint32_t>(sext24(w) * 4) + h;
      const uint32_t n = static_cast<uint32_t>(told + shift_of(l, told)) - pos;
      uint32_t out = (w & 0xFF000000) | (((n - 8) >> 2) & 0xFFFFFF);
      if ((w >> 28) == 0xF) out = (w & 0xFE000000) | ((n >> 1) & 1) << 24 | (((n - 8) >> 2) & 0xFFFFFF);
      st32(kept, pos, out);
      candidates[pos / sz]++;
      fx.fixed++;
    }
  }

  // The new image: the fixed-up copy runs, a few data words changed (diff
  // runs, away from the pieces' ends), literal words in the gaps.
  std::vector<uint8_t>& nw = s.new_image;
  nw = kept;
  for (const Piece& pc : kPieces)
    for (uint32_t i = 0; i + 32 < pc.len; i += 4)
      if (!is_branch(ld32(kept, pc.new_off + i)) && r() % 16 == 0) st32(nw, pc.new_off + i, data_word(r));
  std::vector<bool> inPiece(kNewSize, false);
  for (const Piece& pc : kPieces)
    for (uint32_t i = 0; i < pc.len; i++) inPiece[pc.new_off + i] = true;
  for (uint32_t p = 0; p < kNewSize; p++)
    if (!inPiece[p]) nw[p] = static_cast<uint8_t>(data_word(r) >> (8 * (p % 4)));

  // Stream 1's head: empty list 1 (two-level) and list 2 (flat), then the
  // fix-up tables.
  StreamBytes head, l1, l3starts, l3states, block;
  head.u16(0), head.u8(0), head.u8(0);
  l1.u16(3), l1.esc(0), l1.esc(kNoneFrom), l1.esc(kNoneTo - kNoneFrom);
  const uint8_t kinds[] = {2, 6, 2};
  uint32_t at = 0;
  for (uint32_t c : candidates) {
    // Each sector starts afresh: "skip, count 0", so its first step reads a
    // fix run over all its candidates.
    l3starts.u16(static_cast<uint32_t>(block.b.size()) - at);
    at = static_cast<uint32_t>(block.b.size());
    l3states.u8(1);  // zigzag -1
    if (c) block.u16(c - 1);
  }
  StreamBytes l3;
  l3.add(l3starts), l3.add(l3states), l3.esc(static_cast<uint32_t>(block.b.size())), l3.add(block);
  head.u32(static_cast<uint32_t>(l1.b.size())), head.u32(3), head.u32(static_cast<uint32_t>(l3.b.size()));
  head.add(l1);
  for (uint8_t k : kinds) head.u8(k);
  head.add(l3);
  s.code_tables = head.b;

  // Stream 5: no pairs, one position per sector, no correction ever due.
  const uint32_t N = static_cast<uint32_t>(candidates.size());
  StreamBytes s5;
  s5.u32(0), s5.esc(N);
  for (uint32_t i = 1; i < N; i++) s5.esc(0);
  for (uint32_t i = 1; i < N; i++) s5.esc(0xFFFFFFF0);
  s5.esc(0xFFFFFFF0);
  s.stream5 = s5.b;
  return fx;
}

}  // namespace

FixupFixture moved_arm_code(uint32_t sz, uint32_t seed) {
  // Old 12 KiB in one group: shifts +256, +258 (no ARM fix-ups: not a
  // multiple of 4), +320 and +64; old [10240, 11264) is not reused. No
  // piece moves down, so sectors written from the last one down read the
  // old bytes of lower sectors from flash.
  Layout l{{{0, 256, 4096}, {4096, 4354, 2048}, {6144, 6464, 4096}, {11264, 11328, 1024}}, 12288, 12416, {}, 2048,
           3072};
  for (uint32_t k = (l.newSize + sz - 1) / sz; k-- > 0;) l.order.push_back(static_cast<uint16_t>(k));
  return arm_code(l, sz, seed);
}

FixupFixture kept_arm_code(uint32_t seed) {
  // Old sector 0 goes to new sector 1 (+1024) and old sector 2 to new
  // sector 4 (+2048); the rest is literal. Written in ascending order, each
  // piece's old sector is gone before its reader runs, and the two kept
  // pieces live one after the other.
  Layout l{{{0, 1024, 1024}, {2048, 4096, 1024}}, 4096, 6144, {0, 1, 2, 3, 4, 5}, 1024 + 256, 1024 + 512};
  return arm_code(l, 1024, seed);
}

}  // namespace image_test
