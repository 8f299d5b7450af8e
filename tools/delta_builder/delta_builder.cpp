// Delta builder: sections, streams, signatures and headers.
#include "tools/delta_builder/delta_builder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "board/platform/le_bytes.h"
#include "tools/delta_builder/delta_internal.h"
#include "tools/delta_builder/fixup_layout.h"

namespace delta_builder {

// Turns an old and a new image into a delta. build_delta_ex checks the options, cuts the images
// into sections, covers each new section with pieces of the old one, plans the update order and
// the optional fix-ups, and passes all of it to build_section. That function sorts literals and
// differences by sector, writes six streams with the escape coders below, and puts a table and a
// header before them. A single section is the delta itself, while several are joined behind an
// outer header. Each checksum is written last, since it covers all bytes after itself.
void put_esc(std::vector<uint8_t>& out, uint32_t v) {
  if (v < 255) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 65535) {
    out.push_back(0xFF);
    put_u16(out, static_cast<uint16_t>(v));
  } else {
    // Values from 65535 up need three marker bytes: 65535 in the two-byte form would itself read
    // FF FF FF, so the middle form stops at 65534.
    out.insert(out.end(), {0xFF, 0xFF, 0xFF});
    put_u32(out, v);
  }
}

void put_sesc(std::vector<uint8_t>& out, int32_t v) {
  // Signs are folded into the lowest bit: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4. Widening before
  // the negation keeps the smallest int32_t from overflowing; it is the one value that gives
  // 0xFFFFFFFF and takes the branch with the raw copy.
  uint64_t z = v >= 0 ? 2ull * static_cast<uint64_t>(v) : 2ull * static_cast<uint64_t>(-static_cast<int64_t>(v)) - 1;
  if (z >= 0xFFFFFFFFull) {
    put_esc(out, 0xFFFFFFFFu);
    put_u32(out, static_cast<uint32_t>(v));
  } else {
    put_esc(out, static_cast<uint32_t>(z));
  }
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  put_le16(b, v);
  out.insert(out.end(), b, b + 2);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  out.insert(out.end(), b, b + 4);
}

// CRC-32 of [start, start + len) leaving out the masked bytes.
uint32_t masked_sig(const uint8_t* data, const std::vector<bool>& mask, uint32_t start, uint32_t len) {
  uint32_t crc = 0, i = start, end = start + len;
  while (i < end) {
    if (mask[i]) {
      ++i;
      continue;
    }
    uint32_t j = i;
    while (j < end && !mask[j]) ++j;
    // Each unmasked run continues the same CRC, so the result is that of the unmasked bytes joined
    // together. A range that is empty or wholly masked gives 0.
    crc = static_cast<uint32_t>(crc32(crc, data + i, j - i));
    i = j;
  }
  return crc;
}

// Piece walk: a first piece at {0, 0}, a closing empty piece after a
// trailing gap (see docs/decisions.md).
PieceWalk encode_piece_walk(const std::vector<Piece>& pieces, const std::vector<std::vector<uint32_t>>& runs_of,
                            uint32_t new_len) {
  std::vector<Piece> walk;
  std::vector<std::vector<uint32_t>> walk_runs;
  // The added piece has length 0 and a single run of 0, so the way to the real first piece is
  // coded as an ordinary gap.
  if (pieces.empty() || pieces[0].new_off != 0 || pieces[0].old_off != 0) {
    walk.push_back({0, 0, 0});
    walk_runs.push_back({0});
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    walk.push_back(pieces[i]);
    walk_runs.push_back(runs_of[i]);
  }
  // The closing piece starts where the last one ended in the old image, so its old gap is 0. It
  // also ensures that the loop below meets a piece ending at new_len before it would read past the
  // walk.
  if (walk.back().new_off + walk.back().len < new_len) {
    walk.push_back({walk.back().old_off + walk.back().len, new_len, 0});
    walk_runs.push_back({0});
  }
  // Counts the stretches in which old offsets do not step back; each use of the second gap form
  // below starts a new one.
  uint32_t groups = 1;
  std::vector<uint8_t> piece_bytes;
  for (size_t i = 0; i < walk.size(); ++i) {
    const Piece& p = walk[i];
    // Runs come in pairs, and a missing second half still counts: 1 or 2 runs give 1, 3 runs give
    // 2. The run lengths themselves go to stream 2.
    put_esc(piece_bytes, static_cast<uint32_t>((walk_runs[i].size() + 1) / 2));
    if (p.new_off + p.len >= new_len) break;
    const Piece& nx = walk[i + 1];
    uint32_t old_end = p.old_off + p.len, new_end = p.new_off + p.len;
    uint32_t gap_new = nx.new_off - new_end;
    // Short form for a forward step with unequal gaps: the signed difference, then the smaller
    // gap. New gap 10 and old gap 4 give 6, 4; new gap 4 and old gap 10 give -6, 4. A difference
    // of 0 marks the other form, so equal gaps have to go there.
    if (nx.old_off >= old_end && nx.old_off - old_end != gap_new) {
      uint32_t gap_old = nx.old_off - old_end;
      int64_t g = static_cast<int64_t>(gap_new) - gap_old;
      put_sesc(piece_bytes, static_cast<int32_t>(g));
      put_esc(piece_bytes, g > 0 ? gap_old : gap_new);
    } else {
      ++groups;
      // Long form: 0, the signed old step, the new gap. A step back of 20 with a new gap of 5
      // gives 0, -20, 5; equal gaps of 5 give 0, 5, 5.
      put_sesc(piece_bytes, 0);
      put_sesc(piece_bytes, static_cast<int32_t>(static_cast<int64_t>(nx.old_off) - old_end));
      put_esc(piece_bytes, gap_new);
    }
  }
  return {walk, walk_runs, groups, piece_bytes};
}

namespace {

constexpr uint32_t KRI_VERSION = 62300;
constexpr uint32_t KRI_SCOUT_VERSION = 62250;
constexpr uint32_t FLAG_SECTIONS = 0x10;
constexpr uint32_t FLAG_BACKUP_TAG = 0x80;
constexpr uint32_t FLAG_IFS = 0x20000000u;
constexpr uint32_t FLAGS2_TWO_LISTS = 4;  // lists 3 to 5, list B, run block B
constexpr uint32_t FLAG_LITTLE_ENDIAN = 0x80000000u;
constexpr uint32_t HEAD_SIZE = 100;
constexpr uint32_t NUM_STREAMS = 6;
constexpr uint64_t kMaxSectors = 65535;
// The largest 4 KiB-aligned 32-bit `ramNeeded`.
constexpr uint64_t kMaxRamNeeded = 0xFFFFF000u;
// Shared by check_options, which returns it, and build_section, which throws it once the full need
// is known.
constexpr const char* kRamTooLarge = "RAM need beyond 32 bits: sector size or buffer count too large";

// zlib takes the length as a uInt, so a longer buffer is fed in steps of at most 1 GiB.
uint32_t crc_update(uint32_t crc, const uint8_t* p, size_t n) {
  while (n > 0) {
    uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

// img.new_data points into new_bytes of the same object and img.old_data into the caller's old
// image. Resizing new_bytes or copying the struct would leave the copy or the old pointer aimed at
// the wrong buffer.
struct SectionInput {
  SectionImages img;
  std::vector<uint8_t> new_bytes;  // the new image with the carried ranges in place
  std::vector<DeltaExcludedRange> ranges;
  uint32_t offset;  // oldOffset = newOffset
};

struct SectionOutput {
  std::vector<uint8_t> bytes;
  uint32_t ram_needed;
};

// Fills exactly HEAD_SIZE bytes: 22 words take 88, the two sizes and the signature 12 more. Word 0
// is only a placeholder until the caller stores the CRC.
void put_head(uint8_t* head, const uint32_t (&w)[22], uint32_t old_size, uint32_t new_size, uint32_t old_sig) {
  for (int i = 0; i < 22; ++i) put_le32(head + 4 * i, w[i]);
  put_le32(head + 88, old_size);
  put_le32(head + 92, new_size);
  put_le32(head + 96, old_sig);
}

std::vector<uint8_t> encode_stream(const std::vector<uint8_t>& raw, DeltaCodec codec) {
  return codec == DeltaCodec::RAW ? raw : lzma_alone_encode(raw);
}

// Works from the raw size, since that is what has to be held after decoding. A stream read
// piecemeal needs only a dictionary, doubled from 4096 until it covers the stream or reaches 1
// MiB, and then cut to the stream's size: 5000 bytes give 8192, then 5000.
uint32_t stream_ram(const std::vector<uint8_t>& raw, DeltaCodec codec, bool taken_whole) {
  constexpr uint32_t LZMA_STATE = 3792 + (1536u << 3);
  uint32_t size = static_cast<uint32_t>(raw.size());
  if (codec == DeltaCodec::RAW) return taken_whole ? size + 8192 : 8192;
  if (codec == DeltaCodec::LZMA_WHOLE || taken_whole) return size + LZMA_STATE + 8192;
  uint32_t dict = 4096;
  while (dict < size && dict < (1u << 20)) dict <<= 1;
  return LZMA_STATE + 2 * 8192 + std::min(dict, size);
}

// Serialises one section; the pieces, the plan and fx must belong together, because runs are
// looked up by piece index. A null fx selects the fixed tables without fix-ups. Byte counts are
// added to rep, so it must come in zeroed. Throws when the computed RAM need does not fit in 32
// bits.
SectionOutput build_section(const SectionInput& in, std::vector<Piece>& pieces, const SectionPlan& plan,
                            const DeltaBuildOptions& opt, uint32_t flags, const FixupPlan* fx,
                            DeltaSectionReport& rep) {
  const SectionImages& img = in.img;
  const uint32_t S = opt.sector_size;
  const uint32_t N = plan.new_sectors, O = plan.old_sectors;
  const uint32_t K = static_cast<uint32_t>(plan.order.size());
  const uint32_t n_max = std::max(N, O);

  // Literal and diff bytes per new sector, then laid out in update order.
  std::vector<std::vector<uint8_t>> lit(N), dif(N);
  std::vector<std::vector<uint32_t>> runs_of(pieces.size());
  {
    uint32_t q = 0;
    // One round more than there are pieces: the last one takes the bytes behind the final piece as
    // literals and then leaves. This relies on pieces ascending in the new image without overlap.
    for (size_t i = 0; i <= pieces.size(); ++i) {
      uint32_t next = i < pieces.size() ? pieces[i].new_off : img.new_len;
      for (; q < next; ++q) lit[q / S].push_back(img.new_data[q]);
      if (i == pieces.size()) break;
      const Piece& p = pieces[i];
      // The fix-up plan brings its own runs, and the difference bytes must follow the same runs
      // that stream 2 announces.
      runs_of[i] = fx ? fx->runs[i] : piece_runs(img, p);
      uint32_t at = 0;
      for (size_t r = 0; r < runs_of[i].size(); ++r) {
        // Runs at even indexes only move at forward; those at odd indexes store new minus old
        // modulo 256. Old 0xF0 and new 0x05 store 0x15.
        if (r % 2 == 1)
          for (uint32_t k = at; k < at + runs_of[i][r]; ++k)
            dif[(p.new_off + k) / S].push_back(
                static_cast<uint8_t>(img.new_data[p.new_off + k] - img.old_data[p.old_off + k]));
        at += runs_of[i][r];
      }
      q = p.new_off + p.len;
    }
  }
  std::vector<uint32_t> full_order(plan.order.begin(), plan.order.end());
  {
    // Sectors the plan does not list are appended in ascending order, so their literals and
    // differences still reach the streams. Order 2, 0 with N = 4 becomes 2, 0, 1, 3.
    std::vector<bool> listed(N, false);
    for (uint16_t s : plan.order) listed[s] = true;
    for (uint32_t s = 0; s < N; ++s)
      if (!listed[s]) full_order.push_back(s);
  }
  std::vector<uint8_t> s0, s1, s2, s3, s4, s5;
  // Stream 1 head: empty region lists, one FixupEntry of kind 6, zero run
  // starts for the N + 1 SectorRecord table entries and an empty run block.
  const uint32_t L3 = 3 * (N + 1) + 1;
  if (fx) {
    s1 = fx->head;
  } else {
    s1.insert(s1.end(), {0, 0, 0, 0});
    put_u32(s1, 3);
    put_u32(s1, 1);
    put_u32(s1, L3);
    s1.insert(s1.end(), {1, 0, 0, 6});
    s1.insert(s1.end(), L3, 0);
  }
  // Both streams must use the same sector order, and the differences start only after the head of
  // stream 1.
  for (uint32_t s : full_order) {
    s0.insert(s0.end(), lit[s].begin(), lit[s].end());
    s1.insert(s1.end(), dif[s].begin(), dif[s].end());
  }

  PieceWalk pw = encode_piece_walk(pieces, runs_of, img.new_len);
  const std::vector<Piece>& walk = pw.walk;
  const std::vector<std::vector<uint32_t>>& walk_runs = pw.runs;
  const uint32_t groups = pw.groups;
  const std::vector<uint8_t>& piece_bytes = pw.bytes;

  // With IFS the image core makes its own two-record list.
  uint32_t slot_records = opt.ifs ? 2 : 0;
  // Each list counts one record more than its periods, for the closing one.
  for (const auto& list : plan.slots) slot_records += static_cast<uint32_t>(list.size()) + 1;
  put_u32(s2, static_cast<uint32_t>(walk.size()));
  put_u32(s2, groups);
  put_u16(s2, static_cast<uint16_t>(slot_records));
  for (const auto& runs : walk_runs)
    for (uint32_t r : runs) put_esc(s2, r);
  put_esc(s2, 0);

  for (uint16_t s : plan.order) put_u16(s3, s);
  put_u16(s3, 0xFFFF);
  for (size_t b = 0; b < plan.slots.size(); ++b) {
    const auto& list = plan.slots[b];
    // All lengths of a list come first, the details of its periods after them.
    for (const SlotPeriod& per : list) put_esc(s3, per.len);
    // The last buffer carries lengths only. In the others a period shorter than 2 has no details;
    // one of length 5 that holds 100 bytes writes 101, 4, and one of length 5 without data writes
    // 1, 25.
    if (b + 1 < plan.slots.size()) {
      for (const SlotPeriod& per : list) {
        if (per.len < 2) continue;
        if (per.holds_data) {
          put_esc(s3, per.used + 1);
          put_esc(s3, per.len - 1);
        } else {
          put_esc(s3, 1);
          put_esc(s3, per.len * per.len);
        }
      }
    }
    put_u16(s3, 0xFFFF);
  }
  // Signatures follow sector number, not update order. The last sector may be short: with S = 4096
  // and 10000 old bytes, sector 2 covers 1808. Excluded bytes do not count, so they may differ on
  // the device.
  for (uint32_t s = 0; s < O; ++s) {
    uint32_t a = s * S, n = std::min(S, img.old_len - a);
    put_u32(s3, masked_sig(img.old_data, img.old_excluded, a, n));
  }
  for (uint32_t s = 0; s < N; ++s) {
    uint32_t a = s * S, n = std::min(S, img.new_len - a);
    put_u32(s3, masked_sig(img.new_data, img.new_excluded, a, n));
  }
  // The piece walk comes after the signature tables, whose lengths follow from O and N.
  s3.insert(s3.end(), piece_bytes.begin(), piece_bytes.end());

  put_u32(s5, 0);
  const bool two_lists = fx && fx->two_lists;
  if (two_lists) {
    // List B: one pair {0, 0} in stream 4 (before its closing pair).
    put_u32(s5, 1);
    put_esc(s4, 0);
    put_sesc(s4, 0);
  }
  put_esc(s5, N);
  if (fx) {
    // No corrections: w6 increments 0, every countdown out of reach.
    for (uint32_t k = 1; k < N; ++k) put_esc(s5, 0);
    for (uint32_t k = 1; k < N; ++k) put_esc(s5, FIXUP_COUNTDOWN);
    put_esc(s5, FIXUP_COUNTDOWN);
  } else {
    // As many values as the fix-up branch writes: N - 1, N - 1 and 1, so N = 4 gives 7. The test
    // for N < 2 keeps N - 1 from wrapping at 0.
    s5.insert(s5.end(), N < 2 ? 1 : 2 * (N - 1) + 1, 0);
  }

  const std::vector<uint8_t>* raw[NUM_STREAMS] = {&s0, &s1, &s2, &s3, &s4, &s5};
  std::vector<uint8_t> enc[NUM_STREAMS];
  for (uint32_t i = 0; i < NUM_STREAMS; ++i) enc[i] = encode_stream(*raw[i], opt.codec);

  // Section table: excluded ranges, internal-buffer sector numbers, stream head.
  std::vector<uint8_t> table;
  for (const DeltaExcludedRange& r : in.ranges) {
    put_u32(table, r.old_offset);
    put_u32(table, r.new_offset);
    put_u32(table, r.length);
  }
  for (int16_t s : opt.internal_buffers) put_u16(table, static_cast<uint16_t>(s));
  table.push_back(opt.codec == DeltaCodec::RAW ? 0x00 : opt.codec == DeltaCodec::LZMA ? 0x01 : 0x81);
  // These are encoded sizes, in the order in which the streams are appended below, so each
  // stream's start is the sum of the sizes before it.
  for (uint32_t i = 0; i < NUM_STREAMS; ++i) put_u32(table, static_cast<uint32_t>(enc[i].size()));

  const uint32_t nbuf = opt.num_buffers + static_cast<uint32_t>(opt.internal_buffers.size());
  // An estimate summed in 64 bits, so that a need beyond 32 bits is still visible at the check
  // below.
  uint64_t ram = HEAD_SIZE + 88 + table.size() + 12 * (in.ranges.size() + 1) + 420 + NUM_STREAMS * (64 + 4 + 12);
  const uint64_t m = n_max + 2;
  ram += m * 64 + m * 24 + (m + 1) * 4 + (walk.size() + 1) * 12 + groups * 12 + 24 + slot_records * 12;
  ram += 2 * (2 * n_max + 4) + 2 * (n_max + 1) + 8 * nbuf + 4 * N + 4 * n_max;
  ram += (walk.size() + 2 * m + K) * 16 * 2;  // dependency records and writer lists
  // The products of nbuf and S are formed in 32 bits. They cannot wrap, because check_options has
  // already bounded the buffers plus two sectors by kMaxRamNeeded.
  ram += 2ull * S + nbuf * S + nbuf * (S / 512) * 4;
  if (opt.ifs) ram += nbuf * S;  // the XOR buffer of the backup build
  ram += 8 + (fx ? fx->head.size() : L3);
  // Streams 2 and 4 are counted as held in memory whole, whatever the codec.
  for (uint32_t i = 0; i < NUM_STREAMS; ++i) ram += stream_ram(*raw[i], opt.codec, i == 2 || i == 4);
  ram += 2 * 65536;
  // Rounds up to a multiple of 4096: 10000 becomes 12288.
  ram = (ram + 4095) & ~4095ull;
  // Must come before the narrowing cast. A need given in the options replaces the estimate, and
  // the check is skipped.
  if (!opt.ram_needed && ram > kMaxRamNeeded) throw std::runtime_error(kRamTooLarge);
  uint32_t ram_needed = opt.ram_needed ? opt.ram_needed : static_cast<uint32_t>(ram);

  SectionOutput out;
  out.ram_needed = ram_needed;
  // Space for the header is reserved first and filled later, as its second word is the size of the
  // finished section. Words of w that are not listed are 0.
  out.bytes.assign(HEAD_SIZE, 0);
  out.bytes.insert(out.bytes.end(), table.begin(), table.end());
  for (uint32_t i = 0; i < NUM_STREAMS; ++i) out.bytes.insert(out.bytes.end(), enc[i].begin(), enc[i].end());
  uint32_t old_sig = masked_sig(img.old_data, img.old_excluded, 0, img.old_len);
  uint32_t w[22] = {0,
                    static_cast<uint32_t>(out.bytes.size()),
                    KRI_VERSION,
                    KRI_SCOUT_VERSION,
                    static_cast<uint32_t>(in.ranges.size()),
                    1,
                    opt.num_buffers,
                    static_cast<uint32_t>(opt.internal_buffers.size()),
                    flags | (opt.ifs ? FLAG_IFS : 0),
                    two_lists ? FLAGS2_TWO_LISTS : 0u,
                    in.offset,
                    in.offset,
                    img.old_len,
                    img.new_len,
                    S,
                    0,
                    ram_needed};
  put_head(out.bytes.data(), w, img.old_len, img.new_len, old_sig);
  // Covers everything from byte 4 on, so any later change to the section would invalidate it.
  put_le32(out.bytes.data(), crc_update(0, out.bytes.data() + 4, out.bytes.size() - 4));

  rep.new_sectors = N;
  rep.old_sectors = O;
  rep.order = plan.order;
  rep.pieces = static_cast<uint32_t>(pieces.size());
  for (uint32_t s = 0; s < N; ++s) {
    rep.literal_bytes += static_cast<uint32_t>(lit[s].size());
    rep.diff_bytes += static_cast<uint32_t>(dif[s].size());
  }
  rep.kept_bytes = plan.kept_bytes;
  rep.literalized_bytes = plan.literalized_bytes;
  rep.max_slot_fill = plan.max_slot_fill;
  if (fx) {
    rep.fixup_candidates = fx->candidates;
    rep.fixups = fx->fixes;
  }
  return out;
}

std::vector<bool> range_mask(const std::vector<DeltaExcludedRange>& ranges, uint32_t len, bool old_side) {
  std::vector<bool> mask(len, false);
  for (const DeltaExcludedRange& r : ranges) {
    uint32_t at = old_side ? r.old_offset : r.new_offset;
    if (at == 0xFFFFFFFFu) continue;
    // The end is computed in 64 bits so that it cannot wrap, and marking stops at len. An offset
    // of 0xFFFFFFFF means that the range has no part on this side.
    for (uint64_t i = at; i < static_cast<uint64_t>(at) + r.length && i < len; ++i) mask[i] = true;
  }
  return mask;
}

// Returns the first broken rule, or an empty string. The later code relies on these limits:
// sector_size is divided by, splits index the new image, and offsets and gaps must fit in an
// int32_t. The zero test has to stay ahead of the divisions.
std::string check_options(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                          const DeltaBuildOptions& opt) {
  if (opt.sector_size == 0) return "sector size 0";
  if (new_image.empty()) return "empty new image";
  if (opt.num_buffers > 10000) return "more than 10000 backup buffers";
  // The RAM need holds two sector buffers and one per backup or internal buffer.
  if ((uint64_t{opt.num_buffers} + opt.internal_buffers.size() + 2) * opt.sector_size > kMaxRamNeeded)
    return kRamTooLarge;
  if (old_image.size() > 0x7FFFFFFFu || new_image.size() > 0x7FFFFFFFu) return "image too large";
  // Ranges are applied with their image offsets directly to a section, which fits only a section
  // that starts at 0.
  if (!opt.section_splits.empty() && (!opt.excluded.empty() || !opt.internal_buffers.empty()))
    return "excluded ranges and internal buffers need a single-section delta";
  uint32_t prev = 0;
  for (uint32_t s : opt.section_splits) {
    // Splits are multiples of the sector size, strictly ascending and inside the new image, so no
    // new section is empty. As prev starts at 0, a split at 0 is refused too. A split may lie
    // beyond the old image.
    if (s % opt.sector_size != 0 || s <= prev || s >= new_image.size()) return "bad section split";
    prev = s;
  }
  // Sector numbers are 16-bit and 0xFFFF ends a list.
  const uint64_t span_end = std::max(old_image.size(), new_image.size());
  for (size_t i = 0; i <= opt.section_splits.size(); ++i) {
    const uint64_t a = i == 0 ? 0 : opt.section_splits[i - 1];
    const uint64_t b = i < opt.section_splits.size() ? opt.section_splits[i] : span_end;
    // Rounds up, so a partial sector counts. The last section is measured to the end of the longer
    // image, since old and new sectors are both numbered.
    if ((b - a + opt.sector_size - 1) / opt.sector_size > kMaxSectors) return "more than 65535 sectors in a section";
  }
  uint64_t prev_old = 0, prev_new = 0;
  for (const DeltaExcludedRange& r : opt.excluded) {
    // Each side is checked on its own, and a side marked 0xFFFFFFFF is skipped. A range may touch
    // the one before it but not overlap it.
    if (r.old_offset != 0xFFFFFFFFu) {
      if (r.old_offset < prev_old || static_cast<uint64_t>(r.old_offset) + r.length > old_image.size())
        return "excluded old ranges must ascend inside the old image";
      prev_old = static_cast<uint64_t>(r.old_offset) + r.length;
    }
    if (r.new_offset != 0xFFFFFFFFu) {
      if (r.new_offset < prev_new || static_cast<uint64_t>(r.new_offset) + r.length > new_image.size())
        return "excluded new ranges must ascend inside the new image";
      prev_new = static_cast<uint64_t>(r.new_offset) + r.length;
    }
  }
  if (opt.fixups.enabled && !opt.section_splits.empty()) return "fix-ups need a single-section delta";
  if (opt.fixups.old_elf.empty() != opt.fixups.new_elf.empty()) return "fix-ups need both ELF files or neither";
  uint64_t sectors = (std::max(old_image.size(), new_image.size()) + opt.sector_size - 1) / opt.sector_size;
  for (int16_t s : opt.internal_buffers)
    if (s >= 0 && static_cast<uint64_t>(s) < sectors) return "internal buffer inside the images";
  return "";
}

}  // namespace
}  // namespace delta_builder

using namespace delta_builder;

// Returns either a delta or an error text. Section results are gathered in outs first, so an error
// return inside the loop leaves res.delta empty, though the report may already hold earlier
// sections.
DeltaBuildResult build_delta_ex(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                const DeltaBuildOptions& opt) {
  DeltaBuildResult res;
  if (opt.compressed != 0) {
    res.error = "compressed images are built by build_compressed_delta";
    return res;
  }
  res.error = check_options(old_image, new_image, opt);
  if (!res.error.empty()) return res;
  try {
    const uint32_t flags = FLAG_LITTLE_ENDIAN | (opt.backup_tag ? FLAG_BACKUP_TAG : 0);
    std::vector<uint32_t> bounds = {0};
    // Section starts: 0 and then the splits. A section ends where the next begins, and the last
    // runs to the end of each image.
    bounds.insert(bounds.end(), opt.section_splits.begin(), opt.section_splits.end());
    const bool several = bounds.size() > 1;
    std::vector<SectionOutput> outs;
    uint32_t ram_max = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
      uint32_t a = bounds[i];
      uint32_t b = i + 1 < bounds.size() ? bounds[i + 1] : 0xFFFFFFFFu;
      SectionInput in;
      uint32_t old_end = static_cast<uint32_t>(std::min<uint64_t>(b, old_image.size()));
      uint32_t new_end = static_cast<uint32_t>(std::min<uint64_t>(b, new_image.size()));
      in.offset = a;
      // A section may start beyond a shorter old image. The pointer is then held at the image's
      // end and old_len is 0, so its new bytes have no old counterpart.
      in.img.old_data = old_image.data() + std::min<size_t>(a, old_image.size());
      in.img.old_len = old_end > a ? old_end - a : 0;
      in.new_bytes.assign(new_image.begin() + a, new_image.begin() + new_end);
      in.img.new_len = new_end - a;
      in.ranges = opt.excluded;
      in.img.old_excluded = range_mask(in.ranges, in.img.old_len, true);
      in.img.new_excluded = range_mask(in.ranges, in.img.new_len, false);
      // Starts equal to old_excluded; the loop then clears the ranges that are carried over. They
      // stay excluded from the signatures but are no longer marked as dropped.
      in.img.old_dropped = in.img.old_excluded;
      for (const DeltaExcludedRange& r : in.ranges) {
        // A range with one side missing or length 0 only takes part in the masks; there is nothing
        // to carry.
        if (r.old_offset == 0xFFFFFFFFu || r.new_offset == 0xFFFFFFFFu || r.length == 0) continue;
        // Device bytes that the update carries over as they are.
        std::copy_n(in.img.old_data + r.old_offset, r.length, in.new_bytes.begin() + r.new_offset);
        std::fill_n(in.img.old_dropped.begin() + r.old_offset, r.length, false);
        Piece c{r.old_offset, r.new_offset, r.length};
        c.carried = true;
        in.img.carried.push_back(c);
      }
      // The plans and the streams read this copy, not new_image, so carried ranges show the old
      // bytes and yield no differences.
      in.img.new_data = in.new_bytes.data();

      ImageLayout old_lay, new_lay;
      std::vector<Piece> pieces;
      if (opt.fixups.enabled) {
        if (!opt.fixups.old_elf.empty()) {
          // Zero-filled sections map beyond both images.
          const uint64_t beyond = (std::max(old_image.size(), new_image.size()) + 0xFFFF) & ~uint64_t{0xFFFF};
          // Rounded up to 64 KiB: a larger image of 0x12345 bytes gives 0x20000. From 0x80000000
          // on, 0 is passed instead.
          const uint32_t at = beyond < 0x80000000u ? static_cast<uint32_t>(beyond) : 0;
          std::string why = elf_layout(opt.fixups.old_elf, old_image, at, old_lay);
          if (why.empty()) why = elf_layout(opt.fixups.new_elf, new_image, at, new_lay);
          if (!why.empty()) {
            res.error = "ELF file: " + why;
            return res;
          }
        } else {
          old_lay = scan_layout(old_image);
          new_lay = scan_layout(in.new_bytes);
        }
        // Cover with the distance fields blinded, so moved code still matches.
        std::vector<uint8_t> old_blind = reference_blind(in.img.old_data, in.img.old_len);
        std::vector<uint8_t> new_blind = reference_blind(in.img.new_data, in.img.new_len);
        // Shares masks and carried pieces with the real section and swaps only the data pointers.
        // The blinded vectors must outlive it, and the later planning goes back to in.img so that
        // real bytes are encoded.
        SectionImages blind = in.img;
        blind.old_data = old_blind.data();
        blind.new_data = new_blind.data();
        pieces = cover_image(blind);
        if (!opt.fixups.old_elf.empty()) {
          // Again with the old pointers translated through that covering, so
          // that tables of moved addresses match row by row (only where the
          // ELF files say which words are pointers: a guessed layout loses).
          // Each covering translates better than the one before: again until
          // the pieces stay (a few rounds).
          std::vector<uint8_t> old_pred;
          for (int round = 0; round < 4; ++round) {
            // Each round starts again from the blinded old bytes and uses only the newest pieces,
            // so predictions do not pile up. old_pred gets new contents each time, hence the
            // pointer is set again.
            old_pred = predict_pointers(in.img, pieces, old_lay, new_lay, old_blind.data());
            blind.old_data = old_pred.data();
            std::vector<Piece> next = cover_image(blind, true);
            const bool settled = std::equal(next.begin(), next.end(), pieces.begin(), pieces.end(),
                                            [](const Piece& a, const Piece& b) {
                                              return a.old_off == b.old_off && a.new_off == b.new_off &&
                                                     a.len == b.len && a.carried == b.carried;
                                            });
            pieces = std::move(next);
            if (settled) break;
          }
        }
      } else {
        pieces = cover_image(in.img);
      }
      SectionPlan plan;
      uint32_t nslots = opt.num_buffers + static_cast<uint32_t>(opt.internal_buffers.size());
      // With the BackupTag the XOR backup must end 6 bytes before the buffers do.
      uint64_t budget = opt.ifs ? uint64_t{nslots} * opt.sector_size - (opt.backup_tag ? 6 : 0) : 0;
      // Runs before the fix-up plan and the encoding, which both work on the same pieces vector.
      std::string err = plan_section(in.img, pieces, opt.sector_size, nslots, opt.data_slot,
                                     static_cast<uint32_t>(std::min<uint64_t>(budget, 0xFFFFFFFFu)), plan);
      if (!err.empty()) {
        res.error = "section " + std::to_string(i) + ": " + err;
        return res;
      }
      DeltaSectionReport rep;
      FixupPlan fx;
      if (opt.fixups.enabled) {
        // fx keeps runs by piece index, so pieces must not change between this call and
        // build_section.
        err = plan_fixups(in.img, pieces, opt.sector_size, old_lay, new_lay, opt.ifs, fx);
        if (!err.empty()) {
          res.error = "section " + std::to_string(i) + ": " + err;
          return res;
        }
      }
      outs.push_back(build_section(in, pieces, plan, opt, flags, opt.fixups.enabled ? &fx : nullptr, rep));
      // The sections' needs are not added up: the delta reports the largest.
      ram_max = std::max(ram_max, outs.back().ram_needed);
      res.report.sections.push_back(rep);
    }
    res.report.ram_needed = ram_max;
    std::vector<uint8_t>& d = res.delta;
    if (!several) {
      d = std::move(outs[0].bytes);
      return res;
    }
    d.assign(HEAD_SIZE, 0);
    // The header's 100 bytes and the padding keep each section start on a multiple of 4: a first
    // section of 333 bytes ends at 433 and is filled up to 436.
    for (SectionOutput& o : outs) {
      d.insert(d.end(), o.bytes.begin(), o.bytes.end());
      while (d.size() % 4) d.push_back(0);
    }
    uint32_t w[22] = {0,
                      static_cast<uint32_t>(d.size()),
                      KRI_VERSION,
                      KRI_SCOUT_VERSION,
                      0,
                      static_cast<uint32_t>(outs.size()),
                      opt.num_buffers,
                      0,
                      flags | FLAG_SECTIONS,
                      0,
                      0,
                      0,
                      static_cast<uint32_t>(old_image.size()),
                      static_cast<uint32_t>(new_image.size()),
                      opt.sector_size,
                      0,
                      ram_max};
    put_head(d.data(), w, static_cast<uint32_t>(old_image.size()), static_cast<uint32_t>(new_image.size()), 0);
    // Taken after the outer header is filled, and it covers the sections with their own checksums
    // as well.
    put_le32(d.data(), crc_update(0, d.data() + 4, d.size() - 4));
  } catch (const std::exception& e) {
    // A delta that was only partly put together must not reach the caller beside an error.
    res.delta.clear();
    res.error = e.what();
  }
  return res;
}

std::vector<uint8_t> build_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                 const DeltaBuildOptions& options) {
  // The error text is lost here: an empty vector is the only sign of failure.
  return build_delta_ex(old_image, new_image, options).delta;
}
