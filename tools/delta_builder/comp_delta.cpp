// The compressed section: chunk tables and initial states at the head of
// the literal stream, the sector map over the uncompressed streams with the
// flash sectors' signatures and uncompressed sizes, the pieces, literals and
// diffs over the uncompressed streams.
#include "tools/delta_builder/comp_delta.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "codecs/codec_glue.h"
#include "tools/delta_builder/comp_slots.h"
#include "tools/delta_builder/comp_states.h"
#include "tools/delta_builder/delta_internal.h"

namespace {

using namespace delta_builder;

constexpr uint32_t KRI_VERSION = 62300;
constexpr uint32_t KRI_SCOUT_VERSION = 62250;
constexpr uint32_t FLAG_BACKUP_TAG = 0x80;
constexpr uint32_t FLAG_ABSOLUTE_OFFSETS = 0x08000000u;  // bit 27
constexpr uint32_t FLAG_LITTLE_ENDIAN = 0x80000000u;
constexpr uint32_t HEAD_SIZE = 100;
constexpr uint32_t NUM_STREAMS = 6;
constexpr uint32_t MAX_SECTORS = 65534;  // 0xFFFF ends the lists
constexpr uint32_t NOT_WRITTEN = 0xFFFFFFFFu;  // order position of a sector not rewritten
constexpr uint32_t BACKUP_TAG_SIZE = 6;        // room a buffer's tag takes
// One PendingState at most: u16 L, checkpoint, 3 carried bytes and their
// count, u16 W and a whole window.
constexpr uint32_t PENDING_STATE_MAX = 2 + INFLATE_CHECKPOINT_MAX + 3 + 1 + 2 + 32768;

void put_le32_at(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Uncompressed start of every flash sector, then the stream's end.
std::string sector_starts(const CompImage& img, const std::vector<uint8_t>& image, uint32_t S, uint32_t count,
                          std::vector<uint32_t>& starts) {
  starts.assign(count + 1, 0);
  for (uint32_t i = 1; i < count; ++i) starts[i] = comp_uncomp_position(img, image, i * S);
  starts[count] = static_cast<uint32_t>(img.stream.size());
  for (uint32_t i = 0; i < count; ++i)
    if (starts[i + 1] < starts[i]) return "sector " + std::to_string(i) + " ends before it starts in the stream";
  return "";
}

// Initial states: the store size, no ready-made records (a decoding that
// starts from a ready-made state has no history before it).
void put_states(std::vector<uint8_t>& out, uint32_t sectors) {
  put_u32(out, (sectors + 1) * ((PENDING_STATE_MAX + 3) & ~3u));
  put_u16(out, 0xFFFF);
}

uint32_t block_count(const CompImage& img) {
  uint32_t n = 0;
  for (const CompChunkInfo& c : img.chunks) n += static_cast<uint32_t>(c.blocks.size());
  return n;
}

std::string check_compressed_options(const DeltaBuildOptions& opt) {
  if (opt.fixups.enabled) return "--compressed does not take --fixups";
  if (opt.ifs) return "--compressed does not take --ifs (no XOR backup on compressed images)";
  if (!opt.section_splits.empty()) return "--compressed makes one section (no --split)";
  if (!opt.excluded.empty()) return "--compressed does not take excluded ranges";
  if (!opt.internal_buffers.empty()) return "--compressed does not take internal buffers";
  if (opt.data_slot != 0) return "--compressed keeps its data from buffer 0 on (no --data-slot)";
  if (opt.sector_size == 0) return "sector size 0";
  if (opt.num_buffers == 0) return "--compressed needs at least one backup buffer";
  if (opt.num_buffers > 10000) return "more than 10000 backup buffers";
  return "";
}

// "new image: 5 chunks (cramfs); 5 with fota-codec --flavour 1 --level 6 --flags 0x00"
std::string chunk_line(const char* which, const CompImage& img) {
  std::vector<std::pair<CompParams, uint32_t>> sets;
  for (const CompChunkInfo& c : img.chunks) {
    auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& e) { return e.first == c.params; });
    if (it == sets.end()) sets.push_back({c.params, 1});
    else ++it->second;
  }
  std::string line = std::string(which) + " image: " + std::to_string(img.chunks.size()) + " chunks (" +
                     comp_kind_name(img.kind) + ", starting at " + std::to_string(img.base) + ")";
  for (const auto& [p, n] : sets) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "; %u with fota-codec --flavour %u --level %u --flags 0x%02X", n, p.flavour,
                  p.flags & 15u, p.flags & 0xF0u);
    line += buf;
  }
  return line;
}

// The cover follows one shift as long as the bytes roughly agree; over
// regular data it keeps a stale shift across chunk starts where the chunks
// moved by a different amount, trading a few copy bytes for long diff runs.
// Each piece is cut at the new chunks' starts, and each part takes, among its
// own shift and those that map a new chunk onto an old chunk of the same
// uncompressed size, the one with the fewest differing bytes.
std::vector<Piece> realign_at_chunks(const std::vector<Piece>& covering, const CompImage& oc, const CompImage& nc) {
  std::vector<uint32_t> cuts;
  for (const CompChunkInfo& c : nc.chunks) cuts.push_back(c.uncomp_offset);
  const auto differing = [&](uint32_t o, uint32_t y, uint32_t n) {
    uint32_t d = 0;
    for (uint32_t i = 0; i < n; ++i) d += oc.stream[o + i] != nc.stream[y + i];
    return d;
  };
  std::vector<Piece> out;
  for (const Piece& p : covering) {
    uint32_t at = p.new_off;
    const uint32_t end = p.new_off + p.len;
    while (at < end) {
      const auto next = std::upper_bound(cuts.begin(), cuts.end(), at);
      const uint32_t stop = next == cuts.end() ? end : std::min(end, *next);
      const uint32_t n = stop - at;
      int64_t best_shift = int64_t{p.old_off} - p.new_off;
      uint32_t best = differing(static_cast<uint32_t>(at + best_shift), at, n);
      // The new chunk this part lies in, and old chunks of its size.
      const auto in = std::upper_bound(cuts.begin(), cuts.end(), at);
      if (best > 0 && in != cuts.begin()) {
        const CompChunkInfo& c = nc.chunks[static_cast<size_t>(in - cuts.begin()) - 1];
        for (const CompChunkInfo& o : oc.chunks) {
          if (o.uncomp_size != c.uncomp_size) continue;
          const int64_t shift = int64_t{o.uncomp_offset} - c.uncomp_offset;
          if (shift == best_shift || int64_t{at} + shift < 0 || int64_t{at} + shift + n > int64_t(oc.stream.size()))
            continue;
          const uint32_t d = differing(static_cast<uint32_t>(at + shift), at, n);
          if (d < best) {
            best = d;
            best_shift = shift;
          }
        }
      }
      const uint32_t o = static_cast<uint32_t>(at + best_shift);
      if (!out.empty() && out.back().new_off + out.back().len == at && out.back().old_off + out.back().len == o)
        out.back().len += n;
      else
        out.push_back({o, at, n});
      at = stop;
    }
  }
  return out;
}

// How much reuse the backup buffers keep: all the plan can take, only
// whole-sector copies, or none (what they would keep becomes literal); or no
// reuse of old bytes at all (the new stream as literals).
enum class KeepTier { ALL, WHOLE_SECTORS, NONE, NO_REUSE };
// How the whole-sector periods are chosen: shorter periods only in the data
// buffer, or in every buffer (better where many writers overlap).
enum class CutRule { DATA_BUFFER, ANY_BUFFER };

DeltaBuildResult build_tier(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                            const DeltaBuildOptions& opt, KeepTier tier, CutRule cut = CutRule::DATA_BUFFER) {
  const bool keep_data = tier != KeepTier::NONE && tier != KeepTier::NO_REUSE;
  DeltaBuildResult res;
  res.error = check_compressed_options(opt);
  if (!res.error.empty()) return res;
  const CompKind kind = static_cast<CompKind>(opt.compressed);
  if (opt.compressed != 1 && opt.compressed != 3 && opt.compressed != 6 && opt.compressed != 11 &&
      opt.compressed != 14) {
    res.error = "unknown compression type " + std::to_string(opt.compressed);
    return res;
  }
  CompImage oc, nc;
  std::string err = comp_analyse(old_image, kind, &oc);
  if (!err.empty()) {
    res.error = "old image: " + err;
    return res;
  }
  err = comp_analyse(new_image, kind, &nc);
  if (!err.empty()) {
    res.error = "new image: " + err;
    return res;
  }
  // The new image's blob selects the flavour both images are read with.
  if (kind != CompKind::PARAM && !oc.chunks.empty() && !nc.chunks.empty()) {
    const uint8_t a = oc.chunks[0].params.flavour, b = nc.chunks[0].params.flavour;
    const auto fam = [](uint8_t f) { return f == 0 || f == 8 ? 0 : f == 2 || f == 3 || f == 7 || f == 9 ? 2 : 1; };
    if (fam(a) != fam(b)) {
      res.error = "old and new image use different stream forms";
      return res;
    }
  }
  const uint32_t S = opt.sector_size;
  const uint64_t n64 = (uint64_t{nc.size} + S - 1) / S, o64 = (uint64_t{oc.size} + S - 1) / S;
  if (n64 == 0) {
    res.error = "new image empty";
    return res;
  }
  if (std::max(n64, o64) > MAX_SECTORS) {
    res.error = "more than 65534 sectors in a compressed section";
    return res;
  }
  const uint32_t N = static_cast<uint32_t>(n64), O = static_cast<uint32_t>(o64);
  std::vector<uint32_t> nstart, ostart;
  err = sector_starts(nc, new_image, S, N, nstart);
  if (err.empty()) err = sector_starts(oc, old_image, S, O, ostart);
  if (!err.empty()) {
    res.error = err;
    return res;
  }

  SectionImages img{oc.stream.data(),
                    static_cast<uint32_t>(oc.stream.size()),
                    nc.stream.data(),
                    static_cast<uint32_t>(nc.stream.size()),
                    std::vector<bool>(oc.stream.size(), false),
                    std::vector<bool>(oc.stream.size(), false),
                    std::vector<bool>(nc.stream.size(), false),
                    {}};
  std::vector<Piece> covering = realign_at_chunks(cover_image(img), oc, nc);

  // Update order: the flash sectors whose bytes change, ascending, and the
  // sectors in front of a changed one that hold the start of the new block
  // running into it: the image core recompresses a block from its start
  // only along the update order.
  std::vector<uint16_t> order;
  std::vector<bool> written(std::max(N, O), false), changed(std::max(N, O), false);
  for (uint32_t s = 0; s < N; ++s) {
    const uint64_t a = uint64_t{s} * S;
    const uint32_t ln = static_cast<uint32_t>(std::min<uint64_t>(S, nc.size - a));
    const uint32_t lo = a < oc.size ? static_cast<uint32_t>(std::min<uint64_t>(S, oc.size - a)) : 0;
    if (ln != lo || !std::equal(new_image.begin() + a, new_image.begin() + a + ln, old_image.begin() + a))
      written[s] = changed[s] = true;
  }
  for (uint32_t s = N; s-- > 1;) {
    uint32_t q = 0;
    if (!written[s] || !comp_block_start_before(nc.chunks, uint64_t{s} * S, &q)) continue;
    for (uint32_t x = q / S; x < s; ++x) written[x] = true;
  }
  for (uint32_t s = 0; s < N; ++s)
    if (written[s]) order.push_back(static_cast<uint16_t>(s));
  const uint32_t K = static_cast<uint32_t>(order.size());

  // A cramfs image behind a head: its pointers count from the head's end,
  // the new imageBase, given as one excluded range of new bytes. Sectors
  // that lie wholly in the head are not written; a rewritten sector that
  // holds head bytes must change in a byte the signatures cover.
  const uint32_t image_base = kind == CompKind::CRAMFS ? nc.base : 0;
  for (uint16_t x : order) {
    const uint64_t a = uint64_t{x} * S, e = std::min<uint64_t>(a + S, nc.size);
    if (a >= image_base) break;
    if (!changed[x]) continue;
    const bool moved = e > image_base && (e > oc.size || !std::equal(new_image.begin() + image_base,
                                                                      new_image.begin() + e,
                                                                      old_image.begin() + image_base));
    if (e <= image_base || !moved) {
      res.error = "the head in front of the cramfs image changes in sector " + std::to_string(x) +
                  ", which the update would not write";
      return res;
    }
  }

  // Old bytes a sector reuses are read from the old image while their
  // sector is intact (reader before writer); those of a writer at or before
  // the reader go to the backup buffers (the image core keeps every run with
  // writer <= reader < K, a sector's reuse of its own old bytes included).
  // A sector that is not rewritten is never kept for: its reuse of a
  // rewritten old sector becomes literal, since a later production that
  // starts in its blocks would read overwritten bytes.
  std::vector<uint32_t> pos_of(std::max(N, O), NOT_WRITTEN);
  for (uint32_t i = 0; i < K; ++i) pos_of[order[i]] = i;
  const auto sector_of = [](const std::vector<uint32_t>& starts, uint32_t x) {
    return static_cast<uint32_t>(std::upper_bound(starts.begin() + 1, starts.end() - 1, x) - starts.begin()) - 1;
  };
  struct Run {
    uint32_t o, y, n, w, p, so;  // so: the old sector
  };
  std::vector<Run> walk;
  for (const Piece& p : covering) {
    uint32_t at = 0;
    while (at < p.len) {
      const uint32_t o = p.old_off + at, y = p.new_off + at;
      const uint32_t so = sector_of(ostart, o), t = sector_of(nstart, y);
      const uint32_t step = std::min({p.len - at, ostart[so + 1] - o, nstart[t + 1] - y});
      walk.push_back({o, y, step, pos_of[so], pos_of[t], so});
      at += step;
    }
  }
  std::vector<std::vector<uint8_t>> old_states;
  {
    const uint8_t fl = kind == CompKind::PARAM || nc.chunks.empty() ? 0xFF : nc.chunks[0].params.flavour;
    err = comp_pending_states(oc, old_image, S, O, fl, &old_states);
    if (!err.empty()) {
      res.error = err;
      return res;
    }
  }
  // An old sector t whose state no state area can take is never read once
  // sector t - 1 is overwritten: every reuse of it by a later position
  // becomes literal, and its state is not needed any more.
  std::vector<uint32_t> stateless_after(O, NOT_WRITTEN);
  const auto literal = [&](const Run& r) {
    if (tier == KeepTier::NO_REUSE) return true;
    if (!keep_data && r.w <= r.p && r.p < K) return true;
    return r.p < K && stateless_after[r.so] != NOT_WRITTEN && r.p > stateless_after[r.so];
  };
  CompSlotPlan slots;
  std::vector<std::pair<uint32_t, uint32_t>> dropped;
  std::vector<std::pair<uint32_t, uint32_t>> state_spans;
  for (;;) {
    std::vector<CompKeptRun> kept_runs;
    std::map<uint32_t, uint32_t> last_reader;
    for (const Run& r : walk)
      if (r.w <= r.p && r.p < K && !literal(r)) {
        kept_runs.push_back({r.w, r.p, r.n});
        last_reader[r.w] = std::max(last_reader[r.w], r.p);
      }
    // Decompressor states the state buffers keep: sector t's when the old
    // block that holds t's start began in an earlier sector, from the
    // position that overwrites sector t - 1 through t's own rewrite and every
    // reader of a whole-sector copy of t (to the end when t is not
    // rewritten).
    state_spans.clear();
    std::vector<uint32_t> state_size(O, 0);
    for (uint32_t j = 0; j < K; ++j) {
      const uint32_t t = order[j] + 1u;
      if (t >= O || !comp_state_needed(oc.chunks, uint64_t{t} * S) || stateless_after[t] != NOT_WRITTEN) continue;
      const uint32_t r = pos_of[t];
      uint32_t e = K;
      if (r < K) {
        const auto lr = last_reader.find(r);
        e = std::max(r, lr == last_reader.end() ? r : lr->second) + 1;
      }
      if (r < j) continue;
      if (old_states[t].empty()) {
        res.error = "old sector " + std::to_string(t) + " needs a decompressor state the codecs do not give";
        return res;
      }
      state_spans.push_back({j, e});
      state_size[t] = static_cast<uint32_t>(old_states[t].size());
    }
    err = comp_plan_slots(K, opt.num_buffers, S, kept_runs, state_spans, &slots, &dropped,
                          tier == KeepTier::WHOLE_SECTORS, cut == CutRule::ANY_BUFFER);
    if (!err.empty()) {
      res.error = err;
      return res;
    }
    // The image core skips a state that does not fit the room left in its
    // buffer (less the tag): such a sector goes without.
    const std::vector<uint32_t> left_out =
        comp_states_left_out(K, S - BACKUP_TAG_SIZE, slots.lists, order, state_size);
    if (left_out.empty()) break;
    for (uint32_t t : left_out) stateless_after[t] = pos_of[t - 1];
  }
  std::sort(dropped.begin(), dropped.end());
  uint64_t kept = 0, given_up = 0;
  std::vector<Piece> pieces;
  for (const Run& r : walk) {
    const bool stale = r.w < K && r.p >= K;
    const bool keep = r.w <= r.p && r.p < K;
    if (stale || literal(r) || (keep && std::binary_search(dropped.begin(), dropped.end(), std::make_pair(r.w, r.p)))) {
      given_up += r.n;
      continue;
    }
    if (keep) kept += r.n;
    if (!pieces.empty() && pieces.back().new_off + pieces.back().len == r.y &&
        pieces.back().old_off + pieces.back().len == r.o)
      pieces.back().len += r.n;
    else
      pieces.push_back({r.o, r.y, r.n});
  }

  // Literal and diff bytes in stream order (absolute per-sector offsets).
  std::vector<uint8_t> lit, dif;
  std::vector<std::vector<uint32_t>> runs_of(pieces.size());
  {
    uint32_t q = 0;
    for (size_t i = 0; i <= pieces.size(); ++i) {
      const uint32_t next = i < pieces.size() ? pieces[i].new_off : img.new_len;
      lit.insert(lit.end(), img.new_data + q, img.new_data + next);
      if (i == pieces.size()) break;
      const Piece& p = pieces[i];
      runs_of[i] = piece_runs(img, p);
      uint32_t at = 0;
      for (size_t r = 0; r < runs_of[i].size(); ++r) {
        if (r % 2 == 1)
          for (uint32_t k = at; k < at + runs_of[i][r]; ++k)
            dif.push_back(static_cast<uint8_t>(img.new_data[p.new_off + k] - img.old_data[p.old_off + k]));
        at += runs_of[i][r];
      }
      q = p.new_off + p.len;
    }
  }

  std::vector<uint8_t> s[NUM_STREAMS];
  const std::vector<uint8_t> new_table = comp_chunk_table(nc), old_table = comp_chunk_table(oc);
  s[0] = new_table;
  s[0].insert(s[0].end(), old_table.begin(), old_table.end());
  put_states(s[0], N);
  put_states(s[0], O);
  s[0].insert(s[0].end(), lit.begin(), lit.end());

  // Stream 1: empty region lists, one FixupEntry of kind 6, zero run starts
  // for every entry of the SectorRecord pointer table (sectors, closing
  // record and the compressed extra slots) and an empty run block.
  const uint32_t entries = N + 1 + block_count(nc) + 2;
  const uint32_t L3 = 3 * entries + 1;
  s[1].insert(s[1].end(), {0, 0, 0, 0});
  put_u32(s[1], 3);
  put_u32(s[1], 1);
  put_u32(s[1], L3);
  s[1].insert(s[1].end(), {1, 0, 0, 6});
  s[1].insert(s[1].end(), L3, 0);
  s[1].insert(s[1].end(), dif.begin(), dif.end());

  const PieceWalk pw = encode_piece_walk(pieces, runs_of, img.new_len);
  const uint32_t nbuf = opt.num_buffers;
  put_u32(s[2], static_cast<uint32_t>(pw.walk.size()));
  put_u32(s[2], pw.groups);
  put_u16(s[2], static_cast<uint16_t>(slots.records));
  for (const auto& runs : pw.runs)
    for (uint32_t r : runs) put_esc(s[2], r);
  put_esc(s[2], 0);

  for (uint16_t x : order) put_u16(s[3], x);
  put_u16(s[3], 0xFFFF);
  s[3].insert(s[3].end(), slots.bytes.begin(), slots.bytes.end());
  for (uint32_t x = 0; x < O; ++x) {
    const uint64_t a = uint64_t{x} * S;
    put_u32(s[3], comp_crc32(old_image.data() + a, std::min<uint64_t>(S, oc.size - a)));
  }
  for (uint32_t x = 0; x < N; ++x) {
    const uint64_t a = std::max<uint64_t>(uint64_t{x} * S, image_base);
    const uint64_t e = std::min<uint64_t>(uint64_t{x + 1} * S, nc.size);
    put_u32(s[3], a < e ? comp_crc32(new_image.data() + a, e - a) : 0);
  }
  for (uint32_t x = 0; x < O; ++x) put_u32(s[3], ostart[x + 1] - ostart[x]);
  for (uint32_t x = 0; x < N; ++x) put_u32(s[3], nstart[x + 1] - nstart[x]);
  s[3].insert(s[3].end(), pw.bytes.begin(), pw.bytes.end());

  put_u32(s[5], 0);
  put_esc(s[5], N);
  s[5].insert(s[5].end(), N < 2 ? 1 : 2 * (N - 1) + 1, 0);

  std::vector<uint8_t> enc[NUM_STREAMS];
  for (uint32_t i = 0; i < NUM_STREAMS; ++i) enc[i] = opt.codec == DeltaCodec::RAW ? s[i] : lzma_alone_encode(s[i]);
  std::vector<uint8_t> table;
  if (image_base > 0) {
    put_u32(table, 0xFFFFFFFFu);
    put_u32(table, 0);
    put_u32(table, image_base);
  }
  table.push_back(opt.codec == DeltaCodec::RAW ? 0x00 : opt.codec == DeltaCodec::LZMA ? 0x01 : 0x81);
  for (uint32_t i = 0; i < NUM_STREAMS; ++i) put_u32(table, static_cast<uint32_t>(enc[i].size()));

  // RAM: the plain section's needs over the larger of the two streams, the
  // state stores, windows, block cache, the regenerated block and its input
  // and output areas, the chunk and block tables.
  uint64_t largest_block = 0;
  for (const CompImage* ci : {&oc, &nc})
    for (const CompChunkInfo& c : ci->chunks)
      for (const CompBlock& b : c.blocks) largest_block = std::max<uint64_t>(largest_block, b.uncomp_len);
  const uint64_t m = std::max(N, O) + 2;
  uint64_t ram = HEAD_SIZE + table.size() + 420 + NUM_STREAMS * 80 + m * (64 + 24 + 4 + 16) + 24 * (N + O);
  ram += (pw.walk.size() + 1) * 12 + pw.groups * 12 + uint64_t{slots.records} * 12 + 4 * m * 2 + 64 * (pw.walk.size() + 2 * m + K);
  ram += 2ull * S + uint64_t{nbuf} * S + 6ull * N + 3ull * S;
  ram += uint64_t{N + 1} * PENDING_STATE_MAX + uint64_t{O + 1} * PENDING_STATE_MAX + 2 * 32768 + 8192;
  ram += 5ull * std::min<uint64_t>(S, std::max(nc.block_size, oc.block_size)) + S + 48;
  ram += 2 * std::min<uint64_t>(largest_block, 1u << 20) + 2 * 0x18000 + 2 * 604 + 2 * 400000;
  ram += 28ull * (nc.chunks.size() + oc.chunks.size() + 4) + 4ull * (block_count(nc) + block_count(oc) + 2);
  ram += new_table.size() + old_table.size() + L3 + 8;
  for (uint32_t i = 0; i < NUM_STREAMS; ++i) ram += s[i].size() + 8192 + 16384;
  ram += 2 * 65536;
  ram = (ram + 4095) & ~4095ull;
  if (!opt.ram_needed && ram > 0xFFFFF000u) {
    res.error = "RAM need beyond 32 bits";
    return res;
  }
  const uint32_t ram_needed = opt.ram_needed ? opt.ram_needed : static_cast<uint32_t>(ram);

  std::vector<uint8_t>& out = res.delta;
  out.assign(HEAD_SIZE, 0);
  out.insert(out.end(), table.begin(), table.end());
  for (uint32_t i = 0; i < NUM_STREAMS; ++i) out.insert(out.end(), enc[i].begin(), enc[i].end());
  const uint32_t flags = opt.compressed | FLAG_ABSOLUTE_OFFSETS | FLAG_LITTLE_ENDIAN |
                         (opt.backup_tag ? FLAG_BACKUP_TAG : 0);
  const uint32_t w[22] = {0, static_cast<uint32_t>(out.size()), KRI_VERSION, KRI_SCOUT_VERSION, image_base > 0 ? 1u : 0u,
                          1, nbuf, 0, flags, 0,
                          0, 0, oc.size, nc.size, S, 0, ram_needed};
  for (int i = 0; i < 22; ++i) put_le32_at(out.data() + 4 * i, w[i]);
  put_le32_at(out.data() + 88, oc.size);
  put_le32_at(out.data() + 92, nc.size);
  put_le32_at(out.data() + 96, comp_crc32(old_image.data(), oc.size));
  put_le32_at(out.data(), comp_crc32(out.data() + 4, out.size() - 4));

  // The builder's own check: the decoder must give the exact new image.
  CompDecodeResult check = comp_delta_decode(out, old_image);
  if (!check.ok || check.image != new_image) {
    res.error = "decoder check failed: " + (check.ok ? std::string("rebuilt image differs") : check.error);
    out.clear();
    return res;
  }

  DeltaSectionReport rep;
  rep.new_sectors = N;
  rep.old_sectors = O;
  rep.order = order;
  rep.pieces = static_cast<uint32_t>(pieces.size());
  rep.literal_bytes = static_cast<uint32_t>(lit.size());
  rep.diff_bytes = static_cast<uint32_t>(dif.size());
  rep.kept_bytes = static_cast<uint32_t>(kept);
  rep.literalized_bytes = static_cast<uint32_t>(given_up);
  res.report.sections.push_back(rep);
  res.report.ram_needed = ram_needed;
  res.report.chunk_lines = {chunk_line("old", oc), chunk_line("new", nc)};
  return res;
}

// The smaller of the two plans' deltas (the first on a tie or a failure of
// the second).
DeltaBuildResult build_best(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                            const DeltaBuildOptions& options, KeepTier tier) {
  DeltaBuildResult a = build_tier(old_image, new_image, options, tier, CutRule::DATA_BUFFER);
  if (a.delta.empty()) return a;
  DeltaBuildResult b = build_tier(old_image, new_image, options, tier, CutRule::ANY_BUFFER);
  return !b.delta.empty() && b.delta.size() < a.delta.size() ? b : a;
}

// The plans that keep reuse in the backup buffers, smaller delta first: all
// the plan can take, and whole-sector copies only (with few buffers often
// the smaller).
std::vector<DeltaBuildResult> kept_candidates(const std::vector<uint8_t>& old_image,
                                              const std::vector<uint8_t>& new_image, const DeltaBuildOptions& options) {
  std::vector<DeltaBuildResult> out;
  out.push_back(build_best(old_image, new_image, options, KeepTier::ALL));
  if (out[0].delta.empty()) return out;
  DeltaBuildResult whole = build_best(old_image, new_image, options, KeepTier::WHOLE_SECTORS);
  if (whole.delta.empty()) return out;
  if (whole.delta.size() < out[0].delta.size()) out.insert(out.begin(), std::move(whole));
  else out.push_back(std::move(whole));
  return out;
}

}  // namespace

DeltaBuildResult build_compressed_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                        const DeltaBuildOptions& options) {
  return build_best(old_image, new_image, options, KeepTier::ALL);
}

DeltaBuildResult build_compressed_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                        const DeltaBuildOptions& options, const CompEngineCheck& engine_check) {
  std::vector<DeltaBuildResult> candidates = kept_candidates(old_image, new_image, options);
  if (candidates[0].delta.empty() || !engine_check) return std::move(candidates[0]);
  const CompEngineVerdict first = engine_check(candidates[0].delta);
  if (first.kind == CompEngineVerdict::NOT_TAKEN) {
    candidates[0].report.engine_check = "not run (" + first.why + "); the builder's decoder check alone";
    return std::move(candidates[0]);
  }
  if (first.kind == CompEngineVerdict::REPRODUCED) {
    candidates[0].report.engine_check = "the engine's dry run (Op 2) passes and its Op 0 over a copy gives the new image";
    return std::move(candidates[0]);
  }
  const auto accept = [&](DeltaBuildResult& r, const char* what) {
    r.report.engine_check = "the engine's dry run (Op 2) or Op 0 refused the smallest delta (" + first.why +
                            "); both give the new image with " + what;
  };
  if (candidates.size() > 1 && engine_check(candidates[1].delta).kind == CompEngineVerdict::REPRODUCED) {
    accept(candidates[1], "the other plan of kept reuse");
    return std::move(candidates[1]);
  }
  const struct {
    KeepTier tier;
    const char* what;
  } fallbacks[] = {{KeepTier::NONE, "the kept reuse as literals"},
                   {KeepTier::NO_REUSE, "the whole new stream as literals"}};
  for (const auto& f : fallbacks) {
    DeltaBuildResult again = build_best(old_image, new_image, options, f.tier);
    if (again.delta.empty() || engine_check(again.delta).kind != CompEngineVerdict::REPRODUCED) continue;
    accept(again, f.what);
    return again;
  }
  DeltaBuildResult refused;
  refused.error = "the engine's dry run (Op 2) or Op 0 refuses the delta: " + first.why;
  return refused;
}

uint32_t comp_crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}
