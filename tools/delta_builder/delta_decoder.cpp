// Independent delta decoder. It follows the format as written, reading each
// stream as a plain byte string, and refuses anything it does not expect:
// reads past a stream's end, unconsumed tables, fix-ups it cannot follow,
// bad signatures.
#include "tools/delta_builder/delta_decoder.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>

#include "tools/delta_builder/fixup_scan.h"
#include "tools/delta_builder/stream_reader.h"

namespace {

using Fail = delta_builder::DecodeFail;
using Reader = delta_builder::StreamReader;
using delta_builder::read_le32;

// Unpacks one LZMA-alone stream: a properties byte, a 32-bit dictionary size and a 64-bit output
// size, then the coded data from byte 13. The output size must be known and below 2 GiB, because
// the vector is sized from it before decoding. Any deviation throws Fail, so callers outside the
// decoder go through lzma_alone_unpack.
std::vector<uint8_t> lzma_alone_decode(const uint8_t* p, size_t n) {
  if (n < 13) throw Fail{"LZMA stream shorter than its header"};
  uint32_t size = read_le32(p + 5);
  if (size == 0xFFFFFFFFu || read_le32(p + 9) != 0 || p[0] >= 225) throw Fail{"bad LZMA-alone header"};
  // A size of 0, or one with the top bit set, stands for no output at all; such a stream must then
  // be the 13 header bytes and nothing more.
  if (size == 0 || (size & 0x80000000u)) {
    if (n != 13) throw Fail{"empty LZMA stream with data"};
    return {};
  }
  lzma_options_lzma opt{};
  opt.dict_size = std::max<uint32_t>(read_le32(p + 1), 4096);
  // The properties byte packs (pb * 5 + lp) * 9 + lc, which is why values from 225 (9 * 5 * 5) up
  // were refused above. For example 93 gives lc 3, lp 0 and pb 2.
  opt.lc = p[0] % 9;
  opt.lp = (p[0] % 45) / 9;
  opt.pb = p[0] / 45;
  opt.ext_flags = 0;  // the size is known: an end marker is an error
  opt.ext_size_low = size;
  opt.ext_size_high = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) throw Fail{"lzma decoder set-up"};
  std::vector<uint8_t> out(size);
  s.next_in = p + 13;
  s.avail_in = n - 13;
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  size_t produced = s.total_out, consumed = s.total_in;
  lzma_end(&s);
  // LZMA_OK is accepted next to LZMA_STREAM_END because the byte count decides whether the output
  // is complete. lzma_end has already run, so throwing here does not leak the decoder state.
  if ((r != LZMA_STREAM_END && r != LZMA_OK) || produced != size) throw Fail{"LZMA stream does not decode"};
  if (consumed != n - 13) throw Fail{"LZMA stream has trailing bytes"};
  return out;
}

// A CodeRegion list at the head of stream 1; returns its record count and the
// group base of its last record.
using delta_builder::CodeRegion;

// Reads either of two layouts. The flat one is a count byte followed by absolute start, end and
// value words. The two-level one has a group count, the record count of each group and a mode
// byte, then the records with their offsets coded as increments. last_base stays 0 for a flat or
// empty list, and the caller uses that to choose the layout of the lists that follow.
uint32_t read_region_list(Reader& r, bool two_level, uint32_t& last_base, std::vector<CodeRegion>& list) {
  last_base = 0;
  list.clear();
  if (!two_level) {
    uint32_t n = r.u8();
    for (uint32_t i = 0; i < n; ++i) {
      CodeRegion c{};
      c.start = r.u32();
      c.end = r.u32();
      c.value = r.u32();
      list.push_back(c);
    }
    return n;
  }
  uint32_t g = r.u16();
  std::vector<uint32_t> counts(g);
  for (uint32_t i = 0; i < g; ++i) counts[i] = r.esc() & 0xFFFF;
  uint8_t mode = r.u8();
  uint32_t base = 0, total = 0, run_left = 0, run_value = 0;
  for (uint32_t i = 0; i < g; ++i) {
    // An empty group has no base word in the stream, so reading one here would shift everything
    // behind it.
    if (counts[i] == 0) continue;
    base += r.u32();
    uint32_t end = 0;
    for (uint32_t j = 0; j < counts[i]; ++j) {
      // In mode 0 the values are run-length coded: one value and the number of records that share
      // it. The run is not reset between groups, so it may carry on into the next one.
      if (mode == 0 && run_left == 0) {
        run_value = r.u32();
        run_left = r.u32();
      }
      if (mode == 0) --run_left;
      CodeRegion c{};
      // Start is relative to the end of the previous region in the same group, and end is relative
      // to start. Increments 16, 32, 8, 4 give the regions [16, 48) and [56, 60). `end` restarts
      // at 0 with each group.
      c.start = end + r.esc();
      c.end = c.start + r.esc();
      c.value = mode != 0 ? r.u32() + base : run_value;
      c.group = base;
      end = c.end;
      list.push_back(c);
      last_base = base;
      ++total;
    }
  }
  return total;
}

uint32_t masked_crc(const uint8_t* data, uint32_t start, uint32_t len, const std::vector<uint32_t>& ranges,
                    int side) {
  // The bytes of [start, start + len) outside every range (side 0: old
  // offsets, 1: new offsets; 0xFFFFFFFF leaves a record out).
  uint32_t crc = 0, at = start, end = start + len;
  // The ranges are flat triples of old offset, new offset and length, so `side` picks the offset
  // and index + 2 is the length. Ends are kept in 64 bits so that offset plus length cannot wrap.
  std::vector<std::pair<uint64_t, uint64_t>> cut;
  for (size_t i = 0; i + 2 < ranges.size(); i += 3)
    if (ranges[i + side] != 0xFFFFFFFFu) cut.push_back({ranges[i + side], uint64_t{ranges[i + side]} + ranges[i + 2]});
  // Chains the CRC over the gaps between the ranges: with [0, 100) and a range of 10 bytes at 20,
  // it covers [0, 20) and then [30, 100). `at` only moves forward, so the ranges have to be in
  // ascending order on the chosen side. A stretch that is wholly excluded yields 0.
  for (auto [a, b] : cut) {
    if (b <= at || a >= end) continue;
    if (a > at) crc = static_cast<uint32_t>(crc32(crc, data + at, static_cast<uInt>(a - at)));
    at = static_cast<uint32_t>(std::min<uint64_t>(b, end));
  }
  if (at < end) crc = static_cast<uint32_t>(crc32(crc, data + at, end - at));
  return crc;
}

// One fix/skip run block with each sector's start and state: per sector
// each step lowers the count; below zero the kind flips and the next run is
// read.
struct RunTables {
  // Byte offset in `block` at which the sector's next run length is read.
  std::vector<uint32_t> pos;
  // What is left of the run already in progress when the sector starts: a value n >= 0 means n
  // more fix steps, a negative one means ~n more skip steps. So 0 and -1 both read a new run
  // length on the first step, but 0 flips to skip and -1 flips to fix.
  std::vector<int32_t> state;
  std::vector<uint8_t> block;
};

// Replays the fix/skip decisions of one run block. begin() must come before step(), and it can
// start at any sector because each has its own position and state. The tables are held by
// reference and must outlive the cursor.
class RunCursor {
 public:
  RunCursor(const RunTables& t, const char* name) : t_(t), name_(name) {}
  void begin(uint32_t s) {
    at_ = t_.pos[s];
    fix_ = t_.state[s] >= 0;
    count_ = fix_ ? t_.state[s] : ~static_cast<int64_t>(t_.state[s]);
  }
  // A run length read from the block counts the steps after the one that read it. From state 2 the
  // cursor gives two fix steps; the third step flips to skip, and if it reads 3, that step and the
  // next three are skips. Fix runs are stored as 16 bits with an escape to 32, skip runs in the
  // variable-length form.
  bool step(std::string& error) {
    --count_;
    if (count_ < 0) {
      fix_ = !fix_;
      if (fix_) {
        count_ = u16(error);
        if (count_ == 0xFFFF) count_ = u32(error);
      } else {
        count_ = esc(error);
      }
    }
    return fix_;
  }

 private:
  // Past the end it records an error and yields 0 instead of throwing, so the caller has to test
  // `error` before it uses the step's result. The first error is kept.
  uint8_t byte(std::string& error) {
    if (at_ >= t_.block.size()) {
      if (error.empty()) error = std::string("read past the end of ") + name_;
      return 0;
    }
    return t_.block[at_++];
  }
  uint32_t u16(std::string& e) { return byte(e) | static_cast<uint32_t>(byte(e)) << 8; }
  uint32_t u32(std::string& e) { return u16(e) | u16(e) << 16; }
  // Values below 255 take one byte. 255 announces a 16-bit value, and 65535 in that announces a
  // 32-bit one, so 300 takes three bytes.
  uint32_t esc(std::string& e) {
    uint32_t v = byte(e);
    if (v < 255) return v;
    v = u16(e);
    return v < 65535 ? v : u32(e);
  }
  const RunTables& t_;
  const char* name_;
  size_t at_ = 0;
  bool fix_ = false;
  int64_t count_ = 0;
};

// Follows run block A (and B with two lists).
class RunBlockSteps : public delta_builder::StepSource {
 public:
  // Without a second list b_ is bound to block A merely to have a valid reference; two_ keeps it
  // from being started or stepped.
  RunBlockSteps(const RunTables& a, const RunTables* b, const std::vector<uint32_t>& countdown)
      : a_(a, "run block A"), b_(b ? *b : a, "run block B"), two_(b != nullptr), countdown_(countdown) {}
  void begin_sector(uint32_t s) override {
    sector_ = s;
    a_.begin(s);
    if (two_) b_.begin(s);
    fixes_ = 0;
  }
  // Answers for one candidate whether it is fixed, and checks the delta's own bookkeeping on the
  // way. Only fixes that retarget count against the sector's countdown, which is an upper limit: a
  // countdown of 3 fails on the fourth such fix.
  bool step(const delta_builder::Candidate& c) override {
    const bool fix = a_.step(error);
    if (!error.empty()) return false;
    ++steps;
    if (fix && c.retargets && ++fixes_ > uint64_t{countdown_[sector_]}) error = "translation countdown runs out";
    // Only counted here; apply_fixups turns a non-zero count into a failure once the scan has
    // finished.
    if (fix && c.retargets && !c.usable) ++unsound;
    return fix;
  }
  bool step_b(uint32_t, bool) override {
    if (!two_) {
      error = "RunCursor B without two lists";
      return false;
    }
    return b_.step(error);
  }
  uint64_t steps = 0, unsound = 0;

 private:
  RunCursor a_, b_;
  bool two_;
  const std::vector<uint32_t>& countdown_;
  uint32_t sector_ = 0;
  uint64_t fixes_ = 0;
};

// The code-region lists of a section.
struct RegionLists {
  std::vector<CodeRegion> l1, l2, l3, l4, l5;
};

// Turns the decoded pieces into the form the fix-up scan and the translations take. The first
// piece always opens a group, whatever group_start says.
std::vector<delta_builder::ScanPiece> scan_walk(const DecodedSection& sec) {
  std::vector<delta_builder::ScanPiece> walk;
  for (size_t i = 0; i < sec.pieces.size(); ++i) {
    const DecodedPiece& p = sec.pieces[i];
    walk.push_back({p.old_offset, p.new_offset, p.length, p.runs, i == 0 || sec.group_start[i]});
  }
  return walk;
}

// Applies the fix-ups in place on the new image as assembled from copy, diff and literal bytes.
// The sector signatures are checked only afterwards, because they cover the fixed bytes.
void apply_fixups(const DecodedSection& sec, std::vector<uint8_t>& out, uint32_t S,
                  const std::vector<delta_builder::FixupEntry>& entries, const RegionLists& lists,
                  const RunTables& a, const RunTables* b, const std::vector<uint32_t>& countdown) {
  const std::vector<delta_builder::ScanPiece> walk = scan_walk(sec);
  const delta_builder::PieceTranslation tr(walk, sec.old_size);
  RunBlockSteps steps(a, b, countdown);
  delta_builder::FixupScanInput in{out.data(), sec.new_size, S, &walk, &entries, &lists.l1, &lists.l2, &tr};
  in.two_lists = b != nullptr;
  std::string err = delta_builder::run_fixup_scan(in, steps);
  if (!err.empty()) throw Fail{"fix-ups: " + err};
  // A fix that the translation cannot be sure of may differ on the device.
  if (steps.unsound) throw Fail{"fix-ups: a fix marked where no sound word results"};
}

// The reverse pass of an interrupted run's resume: from the new image, the
// fix-ups turned back (lists 3 to 5, new-to-old translation) must give the
// old bytes of every copy run, sector by sector from its own run states.
void check_reverse_pass(const DecodedSection& sec, const std::vector<uint8_t>& image, const uint8_t* old,
                        uint32_t S, const std::vector<delta_builder::FixupEntry>& entries, const RegionLists& lists,
                        const RunTables& a, const RunTables& b, const std::vector<uint32_t>& countdown) {
  const std::vector<delta_builder::ScanPiece> walk = scan_walk(sec);
  const delta_builder::PieceTranslation tr(walk, sec.old_size);
  const delta_builder::NewToOldTranslation back(walk, sec.new_size);
  // The reverse scan rewrites its buffer, so it works on a copy and leaves the decoded image as it
  // is.
  std::vector<uint8_t> buf(image);
  RunBlockSteps steps(a, &b, countdown);
  delta_builder::FixupScanInput in{buf.data(), sec.new_size, S, &walk, &entries, &lists.l3, &lists.l4, &tr};
  in.two_lists = true;
  in.reverse = true;
  in.list5 = &lists.l5;
  in.back = &back;
  std::string err = delta_builder::run_fixup_scan(in, steps);
  if (!err.empty()) throw Fail{"reverse pass: " + err};
  for (const DecodedPiece& p : sec.pieces) {
    uint32_t at = 0;
    // Runs alternate copy, diff, copy and so on, so the even indexes are the copy runs. Diff runs
    // and literals are not compared, since the fix-ups alone do not give their old bytes back.
    for (size_t k = 0; k < p.runs.size(); at += p.runs[k], ++k)
      if (k % 2 == 0)
        for (uint32_t x = at; x < at + p.runs[k]; ++x)
          if (buf[p.new_offset + x] != old[p.old_offset + x])
            throw Fail{"reverse pass: old byte at new offset " + std::to_string(p.new_offset + x) +
                       " not regenerated"};
  }
}

// Decodes the section whose head starts at `at` and writes its new bytes into `image`. The order
// is head, stream unpacking, stream 3 and stream 2 together, fix-up tables, countdowns, and only
// then the image. Each stage checks the counts and lengths the next one indexes with, so the
// stages cannot be swapped freely. A failed check throws Fail.
DecodedSection decode_section(const std::vector<uint8_t>& d, size_t at, const std::vector<uint8_t>& old_image,
                              std::vector<uint8_t>& image, uint32_t buffers_first) {
  DecodedSection sec{};
  if (at + 100 > d.size()) throw Fail{"section head past the end"};
  // The head is 100 bytes: 22 words, then the old size, the new size and the old image signature.
  for (int i = 0; i < 22; ++i) sec.words[i] = read_le32(&d[at + 4 * i]);
  sec.old_size = read_le32(&d[at + 88]);
  sec.new_size = read_le32(&d[at + 92]);
  sec.old_image_sig = read_le32(&d[at + 96]);
  const uint32_t* w = sec.words;
  if (w[2] != 62300 || w[3] != 62250) throw Fail{"versions"};
  if (w[5] != 1) throw Fail{"section dwNumOfDeltas not 1"};
  // flags2: 0, or bit 2 (two lists) in an IFS section.
  const bool two_lists = w[9] == 4 && (w[8] & 0x20000000u);
  if (w[9] != 0 && !two_lists) throw Fail{"flags2 not 0"};
  if (w[8] & ~(0x10u | 0x80u | 0x20000000u | 0x80000000u)) throw Fail{"unknown DeltaFlags bits"};
  if (w[15] != 0 || w[17] != 0 || w[18] != 0 || w[19] != 0 || w[20] != 0 || w[21] != 0)
    throw Fail{"reserved header words not 0"};
  if ((w[8] & 0xF) != 0) throw Fail{"compressed section"};
  if (w[6] > 10000) throw Fail{"too many buffers"};
  if (w[12] != sec.old_size || w[13] != sec.new_size) throw Fail{"header and image info sizes differ"};
  // Must come before the signature check: the CRC reads w[1] - 4 bytes, which would wrap or run
  // past the delta with an unchecked size.
  if (at + w[1] > d.size() || w[1] < 100) throw Fail{"section size"};
  if (static_cast<uint32_t>(crc32(0, d.data() + at + 4, w[1] - 4)) != w[0]) throw Fail{"section signature"};
  const uint32_t S = w[14];
  if (S == 0) throw Fail{"sector size 0"};
  const uint32_t base = std::min(w[10], w[11]) / S * S;
  // Both offsets must be equal and a multiple of the sector size, so sector s of the old and of
  // the new image lie at the same place. The check on sectors left out of the order relies on
  // that.
  if (w[10] != base || w[11] != base) throw Fail{"decoder expects oldOffset = newOffset on a sector boundary"};
  if (sec.old_size > 0 && uint64_t{base} + sec.old_size > old_image.size())
    throw Fail{"old section beyond the old image"};
  const uint8_t* old = old_image.data() + std::min<size_t>(base, old_image.size());
  const uint32_t N = (sec.new_size + S - 1) / S, O = (sec.old_size + S - 1) / S;
  const uint32_t n_max = std::max(N, O);

  std::vector<uint8_t> sect(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + w[1]));
  Reader tr(sect, "section table");
  tr.take(100);
  for (uint32_t i = 0; i < 3 * w[4]; ++i) sec.excluded.push_back(tr.u32());
  for (uint32_t i = 0; i < w[7]; ++i) sec.internal_buffers.push_back(static_cast<int16_t>(tr.u16()));
  sec.codec = tr.u8();
  if (sec.codec != 0 && sec.codec != 0x01 && sec.codec != 0x81) throw Fail{"stream codec"};
  std::vector<uint8_t> st[6];
  uint32_t len[6];
  // All six lengths come first, then the six streams back to back. The lengths are those of the
  // stored bytes, before any decompression.
  for (auto& l : len) l = tr.u32();
  for (int i = 0; i < 6; ++i) {
    const uint8_t* p = tr.take(len[i]);
    st[i] = sec.codec == 0 ? std::vector<uint8_t>(p, p + len[i]) : lzma_alone_decode(p, len[i]);
  }
  if (tr.left() != 0) throw Fail{"bytes behind the streams"};

  if (uint64_t{sec.old_size} > 0 && masked_crc(old, 0, sec.old_size, sec.excluded, 0) != sec.old_image_sig)
    throw Fail{"old image signature"};
  if (sec.old_size == 0 && sec.old_image_sig != 0) throw Fail{"old image signature of an empty image"};

  // Stream 3: order, slot lists, signatures.
  Reader r3(st[3], "stream 3");
  // The order is a list of 16-bit sector numbers closed by 0xFFFF, each at most once. A sector
  // that is not listed is one the update does not rewrite; the end of this function checks that it
  // really is unchanged.
  std::vector<bool> listed(N, false);
  for (;;) {
    uint16_t s = r3.u16();
    if (s == 0xFFFF) break;
    if (s >= N || listed[s]) throw Fail{"bad sector in the update order"};
    listed[s] = true;
    sec.order.push_back(s);
  }
  const uint32_t K = static_cast<uint32_t>(sec.order.size());
  const uint32_t nbuf = std::max<uint32_t>(w[6] + w[7], 1);
  (void)buffers_first;
  const bool ifs = (w[8] & 0x20000000u) != 0;
  uint32_t records = ifs ? 2 : 0;  // with IFS the engine's own list
  for (uint32_t b = 0; b < (ifs ? 0 : nbuf); ++b) {
    std::vector<DecodedSlotRecord> list;
    uint32_t from = 0;
    list.push_back({0, 0, 0, 0});
    // Increments between period boundaries, counted in order positions. With K = 5, increments 2
    // and 3 give the records 0, 2 and 5, which are two periods and a closing record. It is a do
    // loop because an empty order still stores one increment of 0.
    do {
      from += r3.esc();
      list.push_back({static_cast<uint16_t>(from), 0, 0, 0});
    } while (from < K);
    if (from != K) throw Fail{"slot list does not close at the order count"};
    for (size_t j = 0; j + 1 < list.size(); ++j) {
      uint32_t l = static_cast<uint16_t>(list[j + 1].from - list[j].from);
      DecodedSlotRecord& rec = list[j];
      // The last buffer has no positions in the stream, and neither have periods shorter than two.
      // Reading a value for them would put r3 out of step.
      if (b == nbuf - 1) {
        rec.pos = 0xFFFF;
      } else if (l < 2) {
        rec.pos = rec.from;
        rec.used = S;
      } else {
        // 0 means that the period has no position; otherwise the value is the fill plus one, so
        // that a fill of 0 can still be told apart.
        uint32_t x = r3.esc();
        if (x == 0) {
          rec.pos = 0xFFFF;
        } else {
          rec.used = x - 1;
          // One number carries span and remainder in base l, which is at least 2 here. With from
          // 4, l 3 and c 5 the span is 1, the remainder 2 and pos 7.
          uint32_t c = r3.esc();
          rec.span = static_cast<uint16_t>(c / l);
          rec.pos = static_cast<uint16_t>(rec.from + rec.span + c % l);
        }
      }
    }
    uint16_t u = r3.u16();
    if (u < list.size() - 1) throw Fail{"whole-sector periods are not expected"};
    // Includes each list's closing record; the total must match the record count at the head of
    // stream 2.
    records += static_cast<uint32_t>(list.size());
    sec.slot_lists.push_back(list);
  }
  for (uint32_t s = 0; s < O; ++s) sec.old_sigs.push_back(r3.u32());
  for (uint32_t s = 0; s < N; ++s) sec.new_sigs.push_back(r3.u32());
  // Checked per sector as well as over the whole image, again with the excluded old ranges left
  // out.
  for (uint32_t s = 0; s < O; ++s) {
    uint32_t a = s * S;
    if (masked_crc(old, a, std::min(S, sec.old_size - a), sec.excluded, 0) != sec.old_sigs[s])
      throw Fail{"old sector signature " + std::to_string(s)};
  }

  // Stream 2 and the piece walk of stream 3.
  Reader r2(st[2], "stream 2");
  uint32_t P = r2.u32(), G = r2.u32(), L = r2.u16();
  if (L != records) throw Fail{"slot-record count"};
  uint32_t q = 0, o = 0;
  sec.groups = 1;
  // q and o are the running new and old offsets. The pieces().empty() part makes the loop read one
  // piece even for an empty new image.
  while (q < sec.new_size || sec.pieces.empty()) {
    DecodedPiece pc{o, q, 0, {}};
    uint32_t c = r3.esc();
    if (c == 0) throw Fail{"piece without a copy run"};
    // c copy runs have c - 1 diff runs between them, so a piece has 2c - 1 runs and starts and
    // ends with a copy run. Diff runs also consume old bytes, so both offsets advance by every
    // run.
    for (uint32_t i = 0; i < 2 * c - 1; ++i) {
      uint32_t run = r2.esc();
      pc.runs.push_back(run);
      q += run;
      o += run;
    }
    pc.length = q - pc.new_offset;
    if (uint64_t{pc.old_offset} + pc.length > sec.old_size && pc.length > 0) throw Fail{"piece beyond the old image"};
    sec.pieces.push_back(pc);
    // Keeps group_start parallel to the pieces: if the previous step opened a group the entry is
    // already there, otherwise this piece continues the group unless it is the first.
    if (sec.group_start.size() < sec.pieces.size()) sec.group_start.push_back(sec.pieces.size() == 1);
    if (q >= sec.new_size) break;
    // The step to the next piece. 0 opens a new group with a free signed move of the old offset.
    // Otherwise the sign tells which side skips more: g = 4 with gap 10 moves old by 10 and new by
    // 14, g = -4 moves old by 14 and new by 10. The new bytes skipped are literals.
    int32_t g = r3.sesc();
    if (g == 0) {
      sec.group_start.push_back(true);
      o += static_cast<uint32_t>(r3.sesc());
      ++sec.groups;
      q += r3.esc();
    } else {
      uint32_t gap = r3.esc();
      if (g > 0) {
        o += gap;
        q += gap + static_cast<uint32_t>(g);
      } else {
        o += gap - static_cast<uint32_t>(g);
        q += gap;
      }
    }
  }
  // The runs and gaps must land exactly on the new size; the per-byte loops further down index by
  // these offsets.
  if (q != sec.new_size) throw Fail{"pieces run past the new image"};
  // What may follow: the closing empty piece after a trailing gap, and the
  // run length read after the last run.
  bool closing_piece = false;
  if (r3.left() > 0) {
    if (r3.esc() != 1 || r3.left() != 0) throw Fail{"unexpected bytes behind the pieces"};
    closing_piece = true;
    if (r2.esc() != 0) throw Fail{"closing piece with a run"};
  }
  if (r2.esc() != 0 || r2.left() != 0) throw Fail{"stream 2 does not end with one terminating run length"};
  if (P != sec.pieces.size() + (closing_piece ? 1 : 0)) throw Fail{"piece count"};
  if (G != sec.groups) throw Fail{"group count"};

  // Stream 1 head: region lists and fix-up tables.
  Reader r1(st[1], "stream 1");
  uint32_t last_base = 0, dummy = 0;
  RegionLists lists;
  uint32_t n1 = read_region_list(r1, true, last_base, lists.l1);
  // The layout of the later lists follows from list 1: two-level only if it has records and its
  // last base is not 0. Such deltas are refused below, after the lists have been read.
  const bool two_level = n1 != 0 && last_base != 0;
  read_region_list(r1, two_level, dummy, lists.l2);
  if (two_lists) {
    read_region_list(r1, true, dummy, lists.l3);
    if (dummy != 0) throw Fail{"region groups are not expected"};
    read_region_list(r1, two_level, dummy, lists.l4);
    if (two_level)
      lists.l5 = lists.l3;
    else
      read_region_list(r1, false, dummy, lists.l5);
  }
  if (last_base != 0) throw Fail{"region groups are not expected"};
  for (const std::vector<CodeRegion>* l : {&lists.l2, &lists.l4, &lists.l5})
    for (size_t i = 1; i < l->size(); ++i)
      if ((*l)[i].start < (*l)[i - 1].start) throw Fail{"flat region list not ascending"};
  uint32_t l1 = r1.u32(), l2 = r1.u32(), l3 = r1.u32();
  // The three table lengths are summed in 64 bits, so large values cannot wrap to a small request
  // that the reader would grant.
  const uint8_t* tp = r1.take(uint64_t{l1} + l2 + l3);
  std::vector<uint8_t> tables(tp, tp + (uint64_t{l1} + l2 + l3));
  std::vector<delta_builder::FixupEntry> entries;
  std::vector<uint32_t> countdown;
  RunTables run_a, run_b;
  bool fixups = false;
  {
    Reader rt(tables, "fix-up tables");
    uint32_t n = rt.u16();
    if (n == 0xFFFF) n = rt.u32();
    // Every entry takes at least one byte of the l1 table, so a count above l1 cannot be right and
    // is refused before the loop.
    if (n == 0 || n > l1) throw Fail{"fix-up entry count"};
    uint64_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
      // Starts are stored as increments: 0, 64, 32 give 0, 64 and 96. Only the first may be 0, as
      // the starts have to rise strictly.
      start += rt.esc();
      if (start > 0xFFFFFFFFu || (i > 0 && start <= entries.back().start)) throw Fail{"fix-up entries not ascending"};
      entries.push_back({static_cast<uint32_t>(start), 0});
    }
    if (entries[0].start != 0) throw Fail{"first fix-up entry not at 0"};
    if (rt.pos() != l1) throw Fail{"fix-up entry table length"};
    if (l2 != n) throw Fail{"fix-up kind table length"};
    for (uint32_t i = 0; i < n; ++i) {
      entries[i].kind = rt.u8();
      // A single entry of kind 3 or below makes this a delta with fix-ups; the table sizes and the
      // zero checks that follow depend on it.
      if (entries[i].kind <= 3) fixups = true;
    }
    // Run starts and states of the SectorRecord table entries, then the run
    // block: A, and B with two lists. With fix-ups one entry per sector
    // record 0 .. N - 1; a delta without fix-ups has N + 1 zero entries.
    const uint32_t entries_n = fixups ? N : N + 1;
    for (RunTables* t : {&run_a, &run_b}) {
      if (t == &run_b && !two_lists) break;
      uint64_t pos = 0;
      for (uint32_t s = 0; s < entries_n; ++s) {
        uint32_t v = rt.u16();
        if (v == 0xFFFF) v = rt.u32();
        pos += v;
        // Clamped rather than truncated, so that an overflowing sum does not wrap to a small start
        // and slip past the check against the block size.
        t->pos.push_back(static_cast<uint32_t>(std::min<uint64_t>(pos, 0xFFFFFFFFu)));
      }
      for (uint32_t s = 0; s < entries_n; ++s) t->state.push_back(rt.sesc());
      uint32_t nb = rt.esc();
      const uint8_t* bp = rt.take(nb);
      t->block.assign(bp, bp + nb);
      for (uint32_t s = 0; s < entries_n; ++s)
        if (t->pos[s] > nb) throw Fail{"run start beyond its run block"};
    }
    if (rt.left() != 0) throw Fail{"fix-up tables have trailing bytes"};
    if (!fixups && (!run_a.block.empty() ||
                    std::any_of(run_a.pos.begin(), run_a.pos.end(), [](uint32_t v) { return v != 0; }) ||
                    std::any_of(run_a.state.begin(), run_a.state.end(), [](int32_t v) { return v != 0; })))
      throw Fail{"run tables without fix-ups"};
  }
  // The diff bytes share stream 1 with the tables and begin right behind them, so the diff
  // positions below start from here.
  const size_t diff_base = r1.pos();

  // Stream 5: no translation pairs, then the per-sector positions.
  Reader r5(st[5], "stream 5");
  uint32_t pairs = r5.u32();
  if (pairs != 0 && pairs != 2) throw Fail{"translation pairs are not expected"};
  if (two_lists) {
    // List B: pairs of shift 0 only (the decoder translates by piece shifts).
    const uint32_t m = r5.u32();
    if (m == 0 || m > st[4].size()) throw Fail{"list B pair count"};
    Reader r4(st[4], "stream 4");
    for (uint32_t i = 0; i < m; ++i) {
      r4.esc();
      if (r4.sesc() != 0) throw Fail{"list B shifts are not expected"};
    }
    if (r4.left() != 0) throw Fail{"stream 4 has trailing bytes"};
  } else if (!st[4].empty()) {
    // Stream 4 holds only the pairs of list B, so without two lists it must unpack to nothing.
    throw Fail{"stream 4 not empty"};
  }
  uint32_t k5 = r5.esc();
  if (k5 > N) throw Fail{"more translation positions than sectors"};
  // Sector w6 increments (no corrections), then the countdowns: at order
  // positions 1 .. k - 1, then the first sector's.
  for (uint32_t i = 1; i < k5; ++i)
    if (r5.esc() != 0) throw Fail{"translation corrections are not expected"};
  countdown.assign(N, 0);
  {
    // The listed sectors in update order, then the others in ascending order. The countdowns and
    // the literal and diff bytes all follow this sequence.
    std::vector<uint32_t> full_order(sec.order.begin(), sec.order.end());
    for (uint32_t s = 0; s < N; ++s)
      if (!listed[s]) full_order.push_back(s);
    // The first sector's countdown comes last in the stream. With N = 3, order 2, 0 and k5 = 2,
    // the values belong to sector 0 and then sector 2; sector 1 keeps 0, which allows it no
    // retargeting fix.
    for (uint32_t i = 1; i < k5; ++i) countdown[full_order[i]] = r5.esc();
    if (N > 0) countdown[full_order[0]] = r5.esc();
    else r5.esc();
  }
  if (!fixups && std::any_of(countdown.begin(), countdown.end(), [](uint32_t v) { return v != 0; }))
    throw Fail{"translation countdowns without fix-ups"};
  if (r5.left() != 0) throw Fail{"stream 5 has trailing bytes"};

  // Literal and diff bytes per sector, stored in update order.
  std::vector<uint32_t> lit_n(N, 0), dif_n(N, 0);
  // Bytes are counted by the sector of their new offset, so a run that crosses a sector border is
  // split between two sectors. The gap behind a piece, up to the next one or to the end of the
  // image, is literal.
  for (size_t i = 0; i < sec.pieces.size(); ++i) {
    const DecodedPiece& pc = sec.pieces[i];
    uint32_t gap_end = i + 1 < sec.pieces.size() ? sec.pieces[i + 1].new_offset : sec.new_size;
    uint32_t at2 = pc.new_offset;
    for (size_t k = 0; k < pc.runs.size(); ++k) {
      if (k % 2 == 1)
        for (uint32_t x = at2; x < at2 + pc.runs[k]; ++x) ++dif_n[x / S];
      at2 += pc.runs[k];
    }
    for (uint32_t x = at2; x < gap_end; ++x) ++lit_n[x / S];
  }
  std::vector<uint32_t> full = std::vector<uint32_t>(sec.order.begin(), sec.order.end());
  for (uint32_t s = 0; s < N; ++s)
    if (!listed[s]) full.push_back(s);
  std::vector<uint32_t> lit_at(N), dif_at(N);
  uint64_t lsum = 0, dsum = diff_base;
  // Running sums give each sector its own read position. For order 2, 0, 1 with 5, 1 and 7
  // literals in sectors 0, 1 and 2, the starts are 7 for sector 0, 12 for sector 1 and 0 for
  // sector 2.
  for (uint32_t s : full) {
    lit_at[s] = static_cast<uint32_t>(lsum);
    dif_at[s] = static_cast<uint32_t>(dsum);
    lsum += lit_n[s];
    dsum += dif_n[s];
  }
  // Equal totals also guarantee that the assembly loop, which takes exactly the bytes counted
  // here, stays inside both streams.
  if (lsum != st[0].size()) throw Fail{"literal stream length"};
  if (dsum != st[1].size()) throw Fail{"diff stream length"};

  // A range excluded on both sides is the device's own data: it must come
  // over by copy runs from exactly its old offset.
  std::vector<uint32_t> copied_from(sec.new_size, 0xFFFFFFFFu);
  for (const DecodedPiece& pc : sec.pieces) {
    uint32_t at2 = 0;
    for (size_t k = 0; k < pc.runs.size(); at2 += pc.runs[k], ++k)
      if (k % 2 == 0)
        for (uint32_t x = at2; x < at2 + pc.runs[k]; ++x) copied_from[pc.new_offset + x] = pc.old_offset + x;
  }
  for (size_t i = 0; i + 2 < sec.excluded.size(); i += 3) {
    uint32_t eo = sec.excluded[i], en = sec.excluded[i + 1], el = sec.excluded[i + 2];
    if (eo == 0xFFFFFFFFu || en == 0xFFFFFFFFu) continue;
    if (uint64_t{en} + el > sec.new_size || uint64_t{eo} + el > sec.old_size) throw Fail{"excluded range beyond an image"};
    for (uint32_t x = 0; x < el; ++x)
      if (copied_from[en + x] != eo + x) throw Fail{"excluded range not carried over as it is"};
  }

  std::vector<uint8_t> out(sec.new_size);
  // Assembles the new image in offset order, reading from the untouched old image, so the result
  // does not depend on the update order. Each sector's read position advances on its own, which is
  // what makes streams stored in update order readable this way.
  for (size_t i = 0; i < sec.pieces.size(); ++i) {
    const DecodedPiece& pc = sec.pieces[i];
    uint32_t gap_end = i + 1 < sec.pieces.size() ? sec.pieces[i + 1].new_offset : sec.new_size;
    uint32_t qn = pc.new_offset, on = pc.old_offset;
    for (size_t k = 0; k < pc.runs.size(); ++k) {
      for (uint32_t x = 0; x < pc.runs[k]; ++x, ++qn, ++on) {
        uint8_t v = old[on];
        // The sum is taken modulo 256: old byte 250 with diff byte 10 gives 4.
        if (k % 2 == 1) v = static_cast<uint8_t>(v + st[1][dif_at[qn / S]++]);
        out[qn] = v;
      }
    }
    for (; qn < gap_end; ++qn) out[qn] = st[0][lit_at[qn / S]++];
  }
  if (fixups) apply_fixups(sec, out, S, entries, lists, run_a, two_lists ? &run_b : nullptr, countdown);
  if (fixups && two_lists) check_reverse_pass(sec, out, old, S, entries, lists, run_a, run_b, countdown);
  // The final check of each sector, with the excluded new ranges left out of the signature. A
  // sector missing from the order must in addition have the same length and the same bytes as the
  // old one.
  for (uint32_t s = 0; s < N; ++s) {
    uint32_t a = s * S;
    if (masked_crc(out.data(), a, std::min(S, sec.new_size - a), sec.excluded, 1) != sec.new_sigs[s])
      throw Fail{"new sector signature " + std::to_string(s)};
    bool unchanged = !listed[s];
    // The test for a sector beyond the old image has to stay first; S - a style lengths and the
    // comparison with `old` are only valid once it has passed.
    if (unchanged && (a >= sec.old_size || std::min(S, sec.old_size - a) != std::min(S, sec.new_size - a) ||
                      !std::equal(out.begin() + a, out.begin() + a + std::min(S, sec.new_size - a), old + a)))
      throw Fail{"sector " + std::to_string(s) + " left out of the order but changed"};
  }
  (void)n_max;
  // Sections share one output image, which only ever grows; new_size ends this section's part, and
  // any stretch between sections that none of them writes stays zero.
  if (image.size() < uint64_t{base} + sec.new_size) image.resize(base + sec.new_size);
  std::copy(out.begin(), out.end(), image.begin() + base);
  return sec;
}

}  // namespace

// Turns the Fail exception into a return value. `out` is assigned only after a complete decode, so
// a failure leaves it as it was and sets `why`.
bool lzma_alone_unpack(const uint8_t* p, size_t n, std::vector<uint8_t>& out, std::string& why) {
  try {
    out = lzma_alone_decode(p, n);
    return true;
  } catch (const Fail& f) {
    why = f.what;
    return false;
  }
}

// Reads one variable-length number at `pos` and moves `pos` behind it. If the bytes run out, it
// returns false with both `pos` and `v` unchanged.
bool decode_esc(const std::vector<uint8_t>& b, size_t& pos, uint32_t& v) {
  try {
    Reader r(b, "bytes");
    r.take(pos);
    v = r.esc();
    pos = r.pos();
    return true;
  } catch (const Fail&) {
    return false;
  }
}

// The signed counterpart of decode_esc, with the same behaviour on failure.
bool decode_sesc(const std::vector<uint8_t>& b, size_t& pos, int32_t& v) {
  try {
    Reader r(b, "bytes");
    r.take(pos);
    v = r.sesc();
    pos = r.pos();
    return true;
  } catch (const Fail&) {
    return false;
  }
}

// Checks the first head and then decodes one or more sections into res.image. On failure the image
// is cleared and `error` says why, but first_words and the sections decoded so far stay in the
// result, so callers must look at `ok`.
DecodeResult delta_decode(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old_image) {
  DecodeResult res;
  try {
    if (delta.size() < 100) throw Fail{"delta shorter than its head"};
    for (int i = 0; i < 22; ++i) res.first_words[i] = read_le32(&delta[4 * i]);
    const uint32_t* w = res.first_words;
    if (w[1] > delta.size() || w[1] < 100) throw Fail{"deltaSize"};
    if (static_cast<uint32_t>(crc32(0, delta.data() + 4, w[1] - 4)) != w[0]) throw Fail{"delta signature"};
    if (w[13] == 0) throw Fail{"first newSize 0"};
    // Without this flag the first head is itself the head of the only section, at offset 0. With
    // it, the first head is a container and the sections start behind its 100 bytes.
    if (!(w[8] & 0x10)) {
      res.sections.push_back(decode_section(delta, 0, old_image, res.image, w[6]));
    } else {
      size_t at = 100;
      uint64_t old_total = 0, new_total = 0;
      for (uint32_t i = 0; i < w[5]; ++i) {
        res.sections.push_back(decode_section(delta, at, old_image, res.image, w[6]));
        const DecodedSection& s = res.sections.back();
        if (s.words[14] != w[14] || s.words[6] != w[6]) throw Fail{"section sector size or buffers differ"};
        old_total += s.old_size;
        new_total += s.new_size;
        // Sections are padded to a multiple of 4 bytes: one of 1001 bytes puts the next head 1004
        // bytes further on. The size word itself does not include the padding.
        at += (s.words[1] + 3) & ~3u;
      }
      if (old_total != w[12] || new_total != w[13]) throw Fail{"first head totals"};
      if (at != w[1]) throw Fail{"sections do not end at deltaSize"};
    }
    res.ok = true;
  } catch (const Fail& f) {
    res.error = f.what;
    res.image.clear();
  }
  return res;
}
