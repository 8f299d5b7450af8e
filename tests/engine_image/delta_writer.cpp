/*
 * Builds delta bytes for the tests from an old image, a new image and the pieces they share, and
 * can join finished deltas into one with several sections. Each new byte is sorted into literal,
 * copy or diff, and the results are spread over six streams. Those go behind a 100-byte head, the
 * excluded ranges, the internal buffers, a codec byte and six stream lengths. The update order is
 * settled before the streams, because literals and diffs are stored in the order of the sectors.
 * Sealing comes last, since the checksum covers everything after word 0.
 */
#include "tests/engine_image/delta_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "tools/dp_builder/lzma_alone.h"

namespace image_test {

namespace {

// A new byte stays LIT unless a piece covers it. LIT bytes go to stream 0 and DIFF bytes to stream
// 1; COPY bytes show up only in the run lengths.
enum Kind : uint8_t { LIT, COPY, DIFF };

}  // namespace

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  // Only the top byte needs the cast: shifted by 24 as a promoted int, a value of 0x80 or more
  // would reach the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The length comes from word 1, not from the vector, so that word must already be set, be at least
// 4 and not exceed the bytes present.
void reseal(std::vector<uint8_t>& d) {
  const uint32_t size = get32(d, 4);
  put32(d, 0, static_cast<uint32_t>(crc32(0, d.data() + 4, size - 4)));
}

// Feeding the CRC one byte at a time gives the value of the remaining bytes joined together, so
// excluded bytes leave no gap in it. An offset of 0xFFFFFFFF means the range does not exist on
// that side.
uint32_t sig_without(const std::vector<uint8_t>& img, uint32_t p, uint32_t n, const std::vector<Range>& ex,
                     bool old_side) {
  uLong c = crc32(0, nullptr, 0);
  for (uint32_t i = p; i < p + n; i++) {
    bool skip = false;
    for (const Range& r : ex) {
      const uint32_t o = old_side ? r.old_off : r.new_off;
      if (o != 0xFFFFFFFF && i >= o && i < o + r.len) skip = true;
    }
    if (!skip) c = crc32(c, img.data() + i, 1);
  }
  return static_cast<uint32_t>(c);
}

Delta write_delta(const DeltaSpec& spec) {
  const std::vector<uint8_t>& o = spec.old_image;
  const std::vector<uint8_t>& nw = spec.new_image;
  const uint32_t sz = spec.sector_size;
  const uint32_t oldSize = static_cast<uint32_t>(o.size()), newSize = static_cast<uint32_t>(nw.size());
  const uint32_t N = (newSize + sz - 1) / sz, O = (oldSize + sz - 1) / sz;

  // Pieces: an empty one at {0, 0} first when needed; unless the spec keeps
  // them, a piece never ends in a diff run (its bytes become literals).
  std::vector<Piece> pieces;
  for (Piece p : spec.pieces) {
    // The byte a piece carries over comes from the old image by old offset or, when spec.rebuilt
    // is given, from there by new offset.
    auto kept_last = [&] { return spec.rebuilt.empty() ? o[p.old_off + p.len - 1] : spec.rebuilt[p.new_off + p.len - 1]; };
    while (!spec.keep_trailing_diff && p.len && kept_last() != nw[p.new_off + p.len - 1]) p.len--;
    pieces.push_back(p);
  }
  if (pieces.empty() || pieces[0].new_off != 0 || pieces[0].old_off != 0)
    pieces.insert(pieces.begin(), Piece{0, 0, 0});
  const Piece& last = pieces.back();
  if (last.new_off + last.len < newSize) pieces.push_back(Piece{last.old_off + last.len, newSize, 0});

  std::vector<Kind> kind(newSize, LIT);
  std::vector<uint8_t> diff(newSize, 0);
  std::vector<std::vector<uint32_t>> runs;
  for (const Piece& p : pieces) {
    // Runs alternate copy, diff, copy, so a piece whose first byte differs keeps this leading 0.
    // Five equal bytes, two changed and three equal give {5, 2, 3}.
    std::vector<uint32_t> r{0};
    bool copy = true;
    for (uint32_t i = 0; i < p.len; i++) {
      const uint8_t kept = spec.rebuilt.empty() ? o[p.old_off + i] : spec.rebuilt[p.new_off + i];
      const bool same = kept == nw[p.new_off + i];
      kind[p.new_off + i] = same ? COPY : DIFF;
      // The difference is taken modulo 256 and always against the old image, even where
      // spec.rebuilt decides whether the byte counts as changed.
      diff[p.new_off + i] = static_cast<uint8_t>(nw[p.new_off + i] - o[p.old_off + i]);
      if (same != copy) {
        r.push_back(0);
        copy = same;
      }
      r.back()++;
    }
    if (!copy) r.push_back(0);  // a piece's runs end with a copy run, here empty
    runs.push_back(r);
  }

  // Update order.
  std::vector<uint16_t> order = spec.order;
  auto sector_same = [&](uint32_t s) {
    const uint32_t a = s * sz;
    // A sector whose old and new parts differ in length counts as changed, even if the shared
    // bytes match.
    const uint32_t ln = std::min(sz, newSize - a), lo = a < oldSize ? std::min(sz, oldSize - a) : 0;
    return ln == lo && std::equal(nw.begin() + a, nw.begin() + a + ln, o.begin() + a);
  };
  if (order.empty())
    for (uint32_t s = 0; s < N; s++)
      if (!sector_same(s)) order.push_back(static_cast<uint16_t>(s));
  const uint32_t K = static_cast<uint32_t>(order.size());
  // Sectors left out of the order follow it in rising number, so their literals and diffs are
  // stored too. An order entry past the table, which a test may ask for, is not marked but still
  // reaches stream 3.
  std::vector<uint16_t> full = order;
  std::vector<bool> listed(std::max(N, O) + 1, false);
  for (uint16_t s : order)
    if (s < listed.size()) listed[s] = true;
  for (uint32_t s = 0; s < std::max(N, O); s++)
    if (!listed[s]) full.push_back(static_cast<uint16_t>(s));

  StreamBytes s0, s1, s2, s3, s4, s5;
  for (uint16_t s : full) {
    if (s >= N) continue;
    for (uint32_t q = s * sz; q < std::min(newSize, (s + 1) * sz); q++) {
      if (kind[q] == LIT) s0.u8(nw[q]);
      if (kind[q] == DIFF) s1.u8(diff[q]);
    }
  }
  StreamBytes prefix;
  if (!spec.code_tables.empty()) {
    prefix.b = spec.code_tables;
  } else {
    prefix.u16(0), prefix.u8(0), prefix.u8(0);
    // The third count must equal the number of zero bytes written below: 13 for N = 3. The diff
    // bytes start right behind them.
    prefix.u32(3), prefix.u32(1), prefix.u32(3 * (N + 1) + 1);
    prefix.u8(1), prefix.u8(0), prefix.u8(0), prefix.u8(6);
    for (uint32_t i = 0; i < 3 * (N + 1) + 1; i++) prefix.u8(0);
  }
  prefix.b.insert(prefix.b.end(), s1.b.begin(), s1.b.end());
  s1.b.swap(prefix.b);

  const uint32_t buffers = spec.num_buffers + static_cast<uint32_t>(spec.internal.size());
  uint32_t groups = 1;
  StreamBytes pieceOut;
  for (size_t j = 0; j < pieces.size(); j++) {
    const Piece& p = pieces[j];
    // The run count is always odd, so this is the number of copy runs: {5, 2, 3} gives 2 and an
    // empty piece, {0}, gives 1.
    pieceOut.esc(static_cast<uint32_t>((runs[j].size() + 1) / 2));
    if (p.new_off + p.len >= newSize) break;
    const Piece& nx = pieces[j + 1];
    const int64_t gapOld = static_cast<int64_t>(nx.old_off) - (p.old_off + p.len);
    const int64_t gapNew = static_cast<int64_t>(nx.new_off) - (p.new_off + p.len);
    // Pieces must be sorted by new offset and must not overlap in the new image; old offsets may
    // go backwards.
    assert(gapNew >= 0);
    // The first form stores the signed difference and then the smaller gap: old gap 0 and new gap
    // 1300 give 1300, 0. That difference is never 0, so a leading 0 can mark the other form, which
    // spells out both gaps when they are equal or the old offset steps back.
    if (gapOld >= 0 && gapNew != gapOld) {
      const int64_t g = gapNew - gapOld;
      pieceOut.sesc(static_cast<int32_t>(g));
      pieceOut.esc(static_cast<uint32_t>(g > 0 ? gapOld : gapNew));
    } else {
      pieceOut.sesc(0);
      pieceOut.sesc(static_cast<int32_t>(gapOld));
      pieceOut.esc(static_cast<uint32_t>(gapNew));
      groups++;
    }
  }
  s2.u32(static_cast<uint32_t>(pieces.size()));
  s2.u32(groups);
  s2.u16(0);  // slot-record count, set below
  for (const auto& r : runs)
    for (uint32_t len : r) s2.esc(len);
  s2.esc(0);

  for (uint16_t s : order) s3.u16(s);
  s3.u16(0xFFFF);
  // Slot plan: buffer 0 has one period per position and keeps the bytes a
  // sector reads from its own old sector; the last buffer takes what a
  // sector reads from sectors written before it; others hold nothing.
  // The XOR backup (IFS) reads no slot plan: the image core's own list.
  const bool ifs = spec.extra_flags & 0x20000000u;
  // Each buffer counts one record more than the periods it writes here. With K = 3 and four
  // buffers that is 4 + 2 + 2 + 2 = 10.
  uint32_t records = ifs ? 2 : 0;
  for (uint32_t b = 0; !ifs && b < buffers; b++) {
    if (b == 0 && b + 1 < buffers) {
      if (K == 0) s3.esc(0);
      for (uint32_t k = 0; k < K; k++) s3.esc(1);
      records += K ? K + 1 : 2;
    } else if (b + 1 < buffers) {
      s3.esc(K);
      if (K >= 2) s3.esc(1), s3.esc(K * K);
      records += 2;
    } else {
      s3.esc(K);
      records += 2;
    }
    s3.u16(0xFFFF);  // no whole-sector periods
  }
  for (uint32_t s = 0; s < O; s++)
    s3.u32(sig_without(o, s * sz, std::min(sz, oldSize - s * sz), spec.excluded, true));
  for (uint32_t s = 0; s < N; s++)
    s3.u32(sig_without(nw, s * sz, std::min(sz, newSize - s * sz), spec.excluded, false));
  s3.b.insert(s3.b.end(), pieceOut.b.begin(), pieceOut.b.end());
  // Bytes 8 and 9 are the placeholder behind the two 32-bit counts; the total is known only once
  // the slot plan is written.
  s2.b[8] = static_cast<uint8_t>(records), s2.b[9] = static_cast<uint8_t>(records >> 8);

  if (!spec.stream5.empty()) {
    s5.b = spec.stream5;
  } else {
    s5.u32(0);
    s5.esc(N);
    // N is unsigned, so without the N >= 2 test an empty new image would wrap N - 1 and loop about
    // four billion times.
    for (uint32_t i = 0; N >= 2 && i < 2 * (N - 1); i++) s5.esc(0);
    s5.esc(0);
  }

  std::vector<std::vector<uint8_t>> streams{s0.b, s1.b, s2.b, s3.b, s4.b, s5.b};
  // Each stream is packed on its own, before the length table is written, so the table holds
  // packed lengths.
  if (spec.codec)
    for (auto& s : streams) s = dp_builder::lzma_alone_encode(s, 6, 1 << 16);

  StreamBytes d;
  for (int i = 0; i < 22; i++) d.u32(0);
  d.u32(oldSize), d.u32(newSize), d.u32(sig_without(o, 0, oldSize, spec.excluded, true));
  for (const Range& r : spec.excluded) d.u32(r.old_off), d.u32(r.new_off), d.u32(r.len);
  for (int16_t s : spec.internal) d.u16(static_cast<uint16_t>(s));
  d.u8(spec.codec);
  for (auto& s : streams) d.u32(static_cast<uint32_t>(s.size()));
  for (auto& s : streams) d.b.insert(d.b.end(), s.begin(), s.end());
  std::vector<uint8_t>& b = d.b;
  // Filled in only now because word 1 needs the final size. Word 6 leaves out the internal
  // buffers, which word 7 counts, though the slot plan covers both. Words past 16 stay 0.
  const uint32_t w[22] = {0,
                          static_cast<uint32_t>(b.size()),
                          spec.version,
                          spec.scout_version,
                          static_cast<uint32_t>(spec.excluded.size()),
                          1,
                          spec.num_buffers,
                          static_cast<uint32_t>(spec.internal.size()),
                          0x80000000u | spec.extra_flags,
                          0,
                          0,
                          0,
                          oldSize,
                          newSize,
                          sz,
                          0,
                          spec.ram_needed};
  for (int i = 0; i < 22; i++) put32(b, 4 * i, w[i]);
  reseal(b);
  return Delta{b, K};
}

}  // namespace image_test

namespace image_test {

// Needs at least one section and a base for each. Sections are changed as copies and resealed
// before they are appended, so the outer checksum covers their final bytes. Old and new sizes are
// summed, while the RAM need is the largest of any section.
std::vector<uint8_t> wrap_sections(const std::vector<std::vector<uint8_t>>& sections,
                                   const std::vector<uint32_t>& bases) {
  std::vector<uint8_t> out(100, 0);
  uint32_t oldSum = 0, newSum = 0, ram = 0;
  for (size_t i = 0; i < sections.size(); i++) {
    std::vector<uint8_t> s = sections[i];
    put32(s, 40, bases[i]);
    put32(s, 44, bases[i]);
    put32(s, 32, get32(s, 32) | 0x10);
    reseal(s);
    oldSum += get32(s, 88);
    newSum += get32(s, 92);
    ram = std::max(ram, get32(s, 64));
    // Padding starts the next section on a multiple of 4. It is not part of the section's own size
    // word, but the outer size and checksum include it.
    out.insert(out.end(), s.begin(), s.end());
    while (out.size() % 4) out.push_back(0);
  }
  const std::vector<uint8_t>& f = sections[0];
  // The version, buffer and sector-size words come from the first section alone; the others are
  // not compared with it.
  for (int w : {2, 3, 6, 7, 14}) put32(out, 4 * w, get32(f, 4 * w));
  put32(out, 4, static_cast<uint32_t>(out.size()));
  put32(out, 20, static_cast<uint32_t>(sections.size()));
  put32(out, 32, get32(f, 32) | 0x10);
  put32(out, 48, oldSum);
  put32(out, 52, newSum);
  put32(out, 64, ram);
  put32(out, 88, oldSum);
  put32(out, 92, newSum);
  reseal(out);
  return out;
}

}  // namespace image_test
