// Independent decoder of compressed delta sections (host only, for tests and
// the builder's own check): reads everything back from the delta.
#include <zlib.h>

#include <algorithm>

#include "tools/delta_builder/comp_delta.h"
#include "tools/delta_builder/comp_states.h"
#include "tools/delta_builder/delta_decoder.h"
#include "tools/delta_builder/stream_reader.h"

namespace {

using Fail = delta_builder::DecodeFail;
using Reader = delta_builder::StreamReader;
using delta_builder::read_le32;

// Initial states: store size, then {sector, length, bytes} up to 0xFFFF.
void read_states(Reader& r, uint32_t sectors) {
  // The store size and the state bytes are passed over: this decoder works out the states it needs
  // from the old image.
  r.u32();
  for (;;) {
    const uint16_t s = r.u16();
    if (s == 0xFFFF) return;
    if (s > sectors) throw Fail{"initial state for a sector beyond the image"};
    r.skip(r.u16());
  }
}

// Checks and unpacks in dependency order: head, streams, chunk tables, old stream, order and slot
// lists, piece walk, plan checks, repacked image. Each reader moves forward through its stream, so
// reads cannot be reordered. The first rule broken throws Fail, and fields of `res` set before
// that stay set.
void decode(const std::vector<uint8_t>& d, const std::vector<uint8_t>& old_image, CompDecodeResult& res) {
  // The head is 22 words (88 bytes) followed by three more words at 88, 92 and 96, which makes
  // 100.
  if (d.size() < 100) throw Fail{"delta shorter than its head"};
  uint32_t w[22];
  for (int i = 0; i < 22; ++i) w[i] = read_le32(d.data() + 4 * i);
  const uint32_t old_size = read_le32(d.data() + 88), new_size = read_le32(d.data() + 92), old_sig = read_le32(d.data() + 96);
  if (w[2] != 62300 || w[3] != 62250) throw Fail{"versions"};
  if (w[8] & 0x10) throw Fail{"several sections"};
  res.comp_type = static_cast<uint8_t>(w[8] & 0xF);
  const uint32_t t = res.comp_type;
  if (t != 1 && t != 3 && t != 4 && t != 6 && t != 11 && t != 14) throw Fail{"unsupported compression type"};
  if (w[8] & 0x20000000u) throw Fail{"IFS on a compressed section"};
  if (w[1] != d.size()) throw Fail{"section size"};
  // The signature covers all bytes behind its own word, the section table and streams included.
  if (comp_crc32(d.data() + 4, d.size() - 4) != w[0]) throw Fail{"section signature"};
  if (w[12] != old_size || w[13] != new_size) throw Fail{"header and image info sizes differ"};
  if (w[7] != 0) throw Fail{"internal buffers on a compressed section"};
  if (w[4] > 1 || (w[4] == 1 && (w[8] & 0xF) != 3)) throw Fail{"excluded ranges on a compressed section"};
  if (w[10] != 0 || w[11] != 0) throw Fail{"decoder expects the section at offset 0"};
  const uint32_t S = w[14];
  if (S == 0) throw Fail{"sector size 0"};
  // A longer old image is accepted; the signature covers just its first old_size bytes.
  if (old_size > old_image.size()) throw Fail{"old image shorter than the delta's old size"};
  if (comp_crc32(old_image.data(), old_size) != old_sig) throw Fail{"old image signature"};
  // Rounded up, so a short last sector counts: 1000 bytes in sectors of 256 give (1000 + 255) /
  // 256 = 4.
  const uint32_t N = (new_size + S - 1) / S, O = (old_size + S - 1) / S;

  Reader tr(d, "section table");
  tr.skip(100);
  // cramfs behind a head: one range of new bytes from 0, the image base.
  uint32_t image_base = 0;
  if (w[4] == 1) {
    if (tr.u32() != 0xFFFFFFFFu || tr.u32() != 0) throw Fail{"excluded range other than the image base"};
    image_base = tr.u32();
    if (image_base > new_size) throw Fail{"image base beyond the image"};
  }
  const uint8_t codec = tr.u8();
  if (codec != 0 && codec != 0x01 && codec != 0x81) throw Fail{"stream codec"};
  uint32_t len[6];
  for (uint32_t& l : len) l = tr.u32();
  std::vector<uint8_t> st[6];
  for (int i = 0; i < 6; ++i) {
    const size_t at = tr.pos();
    tr.skip(len[i]);
    std::string why;
    if (codec == 0) st[i].assign(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(at + len[i]));
    else if (!lzma_alone_unpack(d.data() + at, len[i], st[i], why)) throw Fail{"stream " + std::to_string(i) + ": " + why};
  }
  if (tr.left() != 0) throw Fail{"bytes behind the streams"};

  // Stream 0: the chunk tables, initial states, then the literals.
  CompTable nt, ot;
  // p0 carries the position through both table reads: the old table starts where the new one ends,
  // and the initial states follow it.
  size_t p0 = 0;
  std::string err = comp_read_table(st[0], p0, new_size, &nt);
  if (!err.empty()) throw Fail{"new chunk table: " + err};
  err = comp_read_table(st[0], p0, old_size, &ot);
  if (!err.empty()) throw Fail{"old chunk table: " + err};
  Reader r0(st[0], "stream 0");
  r0.seek(p0);
  read_states(r0, N);
  read_states(r0, O);
  res.new_chunks = static_cast<uint32_t>(nt.chunks.size());
  res.old_chunks = static_cast<uint32_t>(ot.chunks.size());

  // Type 4 is read as kind 1.
  const CompKind kind = static_cast<CompKind>(t == 4 ? 1 : t);
  std::vector<uint8_t> old_stream;
  // The new image's blob decides the flavour the old image is read with.
  CompTable ot_read = ot;
  if (kind != CompKind::PARAM) ot_read.blob = nt.blob.size() >= 2 ? nt.blob : ot.blob;
  err = comp_unpack(old_image, kind, ot_read, &old_stream);
  if (!err.empty()) throw Fail{"old image: " + err};

  // Stream 3: order, slot lists, signatures, sizes; stream 2: counts, runs.
  Reader r3(st[3], "stream 3");
  // Indexed by old and by new sector numbers, hence the larger of the two counts.
  std::vector<bool> listed(std::max(N, O), false);
  // A sector that is not rewritten keeps 0xFFFFFFFF, which is above every order position, so `>=
  // K` further down tests for it.
  std::vector<uint32_t> position(std::max(N, O), 0xFFFFFFFFu);
  uint32_t K = 0;
  for (;;) {
    const uint16_t s = r3.u16();
    if (s == 0xFFFF) break;
    if (s >= std::max(N, O) || listed[s]) throw Fail{"bad sector in the update order"};
    listed[s] = true;
    position[s] = K++;
    res.order.push_back(s);
  }
  const uint32_t nbuf = std::max<uint32_t>(w[6], 1);
  // The slot lists as the image core reads them.
  uint32_t records = 0;
  res.slots.assign(nbuf, {});
  for (uint32_t b = 0; b < nbuf; ++b) {
    // Running sums of the period lengths. With K = 5, lengths 2 and 3 give {0, 2, 5}, that is
    // periods starting at 0 and 2. At least one length is read even when K is 0.
    std::vector<uint32_t> from = {0};
    do from.push_back(from.back() + r3.esc());
    while (from.back() < K);
    if (from.back() != K) throw Fail{"slot list does not close at the order count"};
    std::vector<CompSlotRecord>& list = res.slots[b];
    for (size_t j = 0; j + 1 < from.size(); ++j) {
      const uint32_t from_j = from[j], l = from[j + 1] - from[j];
      CompSlotRecord rec{from_j, from_j, 0, S, false};
      // The last list stores nothing per period. In the other lists a period of length 1 stores
      // nothing either and keeps the values set above.
      if (b + 1 == nbuf) {
        rec.pos = 0xFFFF;
        rec.used = 0;
      } else if (l >= 2) {
        const uint32_t x = r3.esc();
        if (x == 0) {
          rec.pos = 0xFFFF;
          rec.used = 0;
        } else {
          rec.used = x - 1;
          // One number packs two, split by the period length. With from_j = 10, l = 4 and c = 6,
          // span is 1, the remainder is 2 and pos becomes 13.
          const uint32_t c = r3.esc();
          rec.span = c / l;
          rec.pos = from_j + rec.span + c % l;
        }
      }
      list.push_back(rec);
    }
    // The first value is an index and each later one a distance from the last index; a sum beyond
    // the list ends the chain. With 5 records, the values 1, 2, 10 mark records 1 and 3, then stop
    // at 13.
    for (uint32_t u = r3.u16(); u < list.size(); u = (u + r3.u16()) & 0xFFFF) {
      if (list[u].pos == 0xFFFF) throw Fail{"whole-sector period in a state record"};
      list[u].whole = true;
      list[u].used = 0xFFFFFFFEu;
    }
    // from.size() is one more than the number of periods, so each list's closing entry is counted
    // too. Stream 2 must state the same total.
    records += static_cast<uint32_t>(from.size());
  }
  std::vector<uint32_t> old_sigs(O), new_sigs(N);
  for (uint32_t& v : old_sigs) v = r3.u32();
  for (uint32_t& v : new_sigs) v = r3.u32();
  for (uint32_t s = 0; s < O; ++s) {
    const uint64_t a = uint64_t{s} * S;
    if (comp_crc32(old_image.data() + a, std::min<uint64_t>(S, old_size - a)) != old_sigs[s])
      throw Fail{"old sector signature " + std::to_string(s)};
  }
  uint64_t old_total = 0, new_total = 0;
  res.old_sector_sizes.resize(O);
  res.new_sector_sizes.resize(N);
  // The assignment runs first, then the sum; the 64-bit total cannot wrap on 32-bit sizes.
  for (uint32_t& v : res.old_sector_sizes) old_total += v = r3.u32();
  for (uint32_t& v : res.new_sector_sizes) new_total += v = r3.u32();
  if (old_total != old_stream.size()) throw Fail{"old sector sizes do not add up to the old stream"};
  // Tested before the new stream is allocated and before its sector starts are summed in 32 bits.
  if (new_total >= 0x80000000u) throw Fail{"new stream beyond 2 GiB"};

  Reader r2(st[2], "stream 2");
  const uint32_t P = r2.u32(), G = r2.u32(), L = r2.u16();
  if (L != records) throw Fail{"slot-record count"};
  (void)G;

  // Stream 1: region lists and fix-up tables (kind 6 only), then diffs.
  Reader r1(st[1], "stream 1");
  if (r1.u16() != 0 || r1.u8() != 0 || r1.u8() != 0) throw Fail{"code regions are not expected"};
  const uint32_t l1 = r1.u32(), l2 = r1.u32(), l3 = r1.u32();
  // Widened first, so that three 32-bit lengths cannot wrap to a short skip.
  r1.skip(uint64_t{l1} + l2 + l3);

  // Piece walk over the uncompressed streams.
  std::vector<uint8_t> stream(static_cast<size_t>(new_total));
  // Prefix sums with one entry more than there are sectors, so [s + 1] is the end of sector s.
  std::vector<uint32_t> old_starts = {0}, new_starts = {0};
  for (uint32_t v : res.old_sector_sizes) old_starts.push_back(old_starts.back() + v);
  for (uint32_t v : res.new_sector_sizes) new_starts.push_back(new_starts.back() + v);
  // Old bytes read at or after their writer's position go to the backup
  // buffers (writer <= reader < K); a sector that is not rewritten must not
  // read a rewritten old sector at all.
  std::vector<CompKeptRun> kept_runs;
  constexpr uint32_t NONE = 0xFFFFFFFFu;
  std::vector<uint32_t> last_read(O, NONE);  // per old sector: its last reader position
  // Cuts a run wherever an old or a new sector ends, so each step has one writer and one reader.
  // Inside, `w`, `t` and `len` hide the outer head words, compression type and stream lengths.
  auto keep_check = [&](uint32_t o0, uint32_t n0, uint32_t len) {
    while (len > 0) {
      // Searches the inner boundaries only, which keeps the index in range. With starts {0, 100,
      // 250}, offset 99 gives sector 0 and offset 100 gives sector 1. Empty sectors are stepped
      // over.
      const uint32_t s = static_cast<uint32_t>(std::upper_bound(old_starts.begin() + 1, old_starts.end() - 1, o0) -
                                               old_starts.begin()) - 1;
      const uint32_t t = static_cast<uint32_t>(std::upper_bound(new_starts.begin() + 1, new_starts.end() - 1, n0) -
                                               new_starts.begin()) - 1;
      const uint32_t step = std::min({len, old_starts[s + 1] - o0, new_starts[t + 1] - n0});
      if (step == 0) throw Fail{"piece outside the sector map"};
      const uint32_t w = position[s], p = position[t];
      if (w < K && p >= K) throw Fail{"a sector not rewritten reads a rewritten old sector"};
      // NONE is the largest value, so a plain maximum would never replace it; it needs its own
      // test.
      if (p < K && (last_read[s] == NONE || p > last_read[s])) last_read[s] = p;
      if (w <= p && p < K) {
        // Neighbouring steps of the same writer and reader merge into one run.
        if (!kept_runs.empty() && kept_runs.back().w == w && kept_runs.back().p == p) kept_runs.back().n += step;
        else kept_runs.push_back({w, p, step});
      }
      o0 += step;
      n0 += step;
      len -= step;
    }
  };
  // q is the position in the new stream, o the one in the old stream; `lit` runs through the
  // literals behind the initial states.
  uint32_t q = 0, o = 0, pieces = 0;
  size_t lit = r0.pos();
  auto literal = [&](uint32_t n) {
    if (n > new_total - q) throw Fail{"gap past the new stream"};
    if (st[0].size() - lit < n) throw Fail{"literals run out"};
    std::copy(st[0].begin() + static_cast<ptrdiff_t>(lit), st[0].begin() + static_cast<ptrdiff_t>(lit + n),
              stream.begin() + q);
    lit += n;
    q += n;
  };
  for (;;) {
    const uint32_t c = r3.esc();
    if (c == 0) throw Fail{"piece without a copy run"};
    ++pieces;
    // c counts the copy runs, with a diff run between each two: c = 3 gives copy, diff, copy,
    // diff, copy. The count comes from stream 3, the lengths from stream 2.
    for (uint32_t i = 0; i < 2 * c - 1; ++i) {
      const uint32_t run = r2.esc();
      if (run > new_total - q || uint64_t{o} + run > old_stream.size()) throw Fail{"run beyond a stream"};
      keep_check(o, q, run);
      for (uint32_t k = 0; k < run; ++k) {
        uint8_t v = old_stream[o + k];
        // Diffs add modulo 256: old byte 0xF0 with diff 0x20 gives 0x10.
        if (i % 2 == 1) v = static_cast<uint8_t>(v + r1.u8());
        stream[q + k] = v;
      }
      q += run;
      o += run;
    }
    if (q >= new_total) break;
    // g is the new gap minus the old gap, and the value after it is the smaller of the two. With
    // 10 stored, g = 3 skips 10 old bytes and takes 13 literals; g = -3 skips 13 and takes 10.
    const int32_t g = r3.sesc();
    if (g == 0) {
      // Equal gaps use the 0 form: a signed move of the old position, then the literal count. A
      // negative move works through unsigned wrap-around, and the next run checks the position
      // against the old stream.
      o += static_cast<uint32_t>(r3.sesc());
      literal(r3.esc());
    } else {
      const uint32_t gap = r3.esc();
      if (g > 0) {
        o += gap;
        literal(gap + static_cast<uint32_t>(g));
      } else {
        o += gap - static_cast<uint32_t>(g);
        literal(gap);
      }
    }
  }
  // When a copy reaches the end of the new stream, one closing piece with a single empty run may
  // still follow. When literals reach it, the loop above has already read that piece.
  if (r3.left() > 0) {
    if (r3.esc() != 1 || r3.left() != 0) throw Fail{"unexpected bytes behind the pieces"};
    ++pieces;
    if (r2.esc() != 0) throw Fail{"closing piece with a run"};
  }
  if (r2.esc() != 0 || r2.left() != 0) throw Fail{"stream 2 does not end with one terminating run length"};
  if (P != pieces) throw Fail{"piece count"};
  if (lit != st[0].size()) throw Fail{"literals left over"};
  if (r1.left() != 0) throw Fail{"diff bytes left over"};
  // Has to wait for the end of the walk, when the list of kept runs is complete.
  err = comp_assign_slots(K, S, res.slots, kept_runs, &res.whole_writers);
  if (!err.empty()) throw Fail{"slot plan: " + err};

  // The image core recompresses a block from its start only along the
  // order: a rewritten sector that starts inside a new block needs the
  // sectors back to the block's start rewritten too.
  for (uint32_t x = 1; x < N; ++x) {
    uint32_t bs = 0;
    if (position[x] >= K || !comp_block_start_before(nt.chunks, uint64_t{x} * S, &bs)) continue;
    // With S = 4096 and a block starting at 5000, a rewritten sector 3 needs sectors 1 and 2 in
    // the order as well.
    for (uint32_t y = bs / S; y < x; ++y)
      if (position[y] >= K)
        throw Fail{"sector " + std::to_string(x) + " is rewritten but sector " + std::to_string(y) +
                   ", which holds the start of its block, is not"};
  }
  // Every old sector read after sector t - 1 is overwritten needs its
  // decompressor state in a state area (computed from the old image as the
  // core computes it), when its block began before it.
  if (kind != CompKind::PARAM && nt.blob.size() >= 2) {
    std::vector<std::vector<uint8_t>> states;
    CompImage oimg;
    oimg.chunks = ot.chunks;
    err = comp_pending_states(oimg, old_image, S, O, nt.blob[nt.blob.size() - 2], &states);
    if (!err.empty()) throw Fail{"old image: " + err};
    std::vector<uint32_t> size(O, 0);
    for (uint32_t j = 0; j < K; ++j) {
      const uint32_t t = res.order[j] + 1u;
      // Step j overwrites the sector in front of t. If t itself was rewritten at an earlier step,
      // no state is called for here.
      if (t >= O || !comp_state_needed(ot.chunks, uint64_t{t} * S) || position[t] < j) continue;
      // Readers up to and including step j do not call for a state; only a later one does.
      if (last_read[t] == NONE || last_read[t] <= j) continue;
      if (states[t].empty()) throw Fail{"old sector " + std::to_string(t) + " has no decompressor state"};
      size[t] = static_cast<uint32_t>(states[t].size());
    }
    // The 6 bytes are the room of a buffer's tag, the same deduction the builder makes when it
    // plans the states.
    const std::vector<uint32_t> left = comp_states_left_out(K, S - 6, res.slots, res.order, size);
    if (!left.empty())
      throw Fail{"old sector " + std::to_string(left[0]) +
                 " is read after the sector before it is overwritten, and no state area takes its state"};
  }
  // Summed before the move below empties the list.
  for (const CompKeptRun& r : kept_runs) res.kept_bytes += r.n;
  res.kept_runs = std::move(kept_runs);

  err = comp_repack(stream, kind, nt, new_size, image_base, &res.image);
  if (!err.empty()) throw Fail{"new image: " + err};
  for (uint32_t s = 0; s < N; ++s) {
    const uint64_t a = std::max<uint64_t>(uint64_t{s} * S, image_base);
    const uint64_t e = std::min<uint64_t>(uint64_t{s + 1} * S, new_size);
    // Head bytes are not signed. With S = 4096 and an image base of 5000, sector 0 must carry
    // signature 0 and sector 1 is signed from 5000 to 8192.
    if ((a < e ? comp_crc32(res.image.data() + a, e - a) : 0) != new_sigs[s])
      throw Fail{"new sector signature " + std::to_string(s)};
    // Sectors wholly inside the image base are not written: they keep
    // their old bytes.
    if (uint64_t{s + 1} * S <= image_base)
      for (uint64_t x = uint64_t{s} * S; x < e; ++x) res.image[x] = x < old_size ? old_image[x] : 0xFF;
  }
}

}  // namespace

// Turns a Fail into `error` with `ok` not set to true and drops the image, while the other fields
// keep what was decoded up to then. Exceptions of another type, such as a failed allocation, pass
// through to the caller.
CompDecodeResult comp_delta_decode(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old_image) {
  CompDecodeResult res;
  try {
    decode(delta, old_image, res);
    res.ok = true;
  } catch (const Fail& f) {
    res.error = f.what;
    res.image.clear();
  }
  return res;
}
