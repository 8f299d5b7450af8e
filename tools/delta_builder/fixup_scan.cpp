// The candidate scan of the code-reference fix-ups.
#include "tools/delta_builder/fixup_scan.h"

#include <algorithm>
#include <cstring>

namespace delta_builder {

// Walks a rebuilt image sector by sector and offers the references whose value may have to change
// to a step source, which decides on each. The two translation classes map offsets between old and
// new through the piece list and report when an answer is unsure. run_fixup_scan cuts the image
// into literal gaps, copy runs and diff runs; the scanner clips these to the sector, splits them
// by kind and reads them as pointers, Thumb or ARM. Accepted fixes are written into the image
// during the walk, and a fixed literal load can open a window whose words are then read as
// pointers. Errors collect in the step source and end the scan.
PieceTranslation::PieceTranslation(const std::vector<ScanPiece>& pieces, uint32_t old_len)
    : pieces_(pieces), old_len_(old_len), owner_(old_len, NOBODY) {
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    const ScanPiece& p = pieces[i];
    if (p.group_start || groups_.empty()) groups_.push_back({p.old_off, {}});
    groups_.back().pieces.push_back(i);
    const int64_t shift = static_cast<int32_t>(p.new_off - p.old_off);
    // The counter is 64-bit so that old_off + len cannot wrap and end the loop early.
    for (uint64_t x = p.old_off; x < uint64_t{p.old_off} + p.len && x < old_len; ++x) {
      // Each old byte remembers the shift that carries it. A byte copied from 0x40 to both 0x60
      // and 0x90 has shifts 0x20 and 0x50 and becomes CONFLICT, while two pieces with equal shifts
      // agree.
      if (owner_[x] == NOBODY)
        owner_[x] = shift;
      else if (owner_[x] != shift)
        owner_[x] = CONFLICT;
    }
  }
  // Stability keeps piece order among groups with the same first offset, and the lookup then picks
  // the last of them.
  std::stable_sort(groups_.begin(), groups_.end(),
                   [](const Group& a, const Group& b) { return a.first_old < b.first_old; });
}

uint32_t PieceTranslation::translate(uint32_t x, bool* sure) const {
  // Offsets past the old image stay as they are, which is what lets zero-filled regions placed
  // beyond it translate unchanged. `sure` is only ever lowered here, so callers must set it to
  // true first.
  if (x >= old_len_) return x;
  auto g = std::upper_bound(groups_.begin(), groups_.end(), x,
                            [](uint32_t v, const Group& gr) { return v < gr.first_old; });
  if (g == groups_.begin()) {
    *sure = false;
    return x;
  }
  --g;
  const std::vector<uint32_t>& idx = g->pieces;
  // This search needs the pieces of a group to ascend by old offset.
  auto p = std::upper_bound(idx.begin(), idx.end(), x,
                            [this](uint32_t v, uint32_t i) { return v < pieces_[i].old_off; });
  if (p == idx.begin()) {
    *sure = false;
    return x;
  }
  const ScanPiece& pc = pieces_[*(p - 1)];
  const uint32_t shift = pc.new_off - pc.old_off;
  // The nearest piece below still supplies the shift when x lies behind its end, but the answer is
  // unsure. With a piece at 0x100 of length 0x20 and shift 0x10, 0x130 gives 0x140, unsure. A byte
  // that other pieces carry differently is unsure too.
  if (x - pc.old_off >= pc.len || owner_[x] != static_cast<int32_t>(shift)) *sure = false;
  return x + shift;
}

NewToOldTranslation::NewToOldTranslation(const std::vector<ScanPiece>& pieces, uint32_t new_len)
    : pieces_(pieces), new_len_(new_len) {}

uint32_t NewToOldTranslation::translate(uint32_t y, bool* sure) const {
  if (y >= new_len_) return y;
  // The pieces must ascend by new offset. An offset in a gap behind a piece takes that piece's
  // shift, and `sure` is left untouched.
  auto p = std::upper_bound(pieces_.begin(), pieces_.end(), y,
                            [](uint32_t v, const ScanPiece& pc) { return v < pc.new_off; });
  if (p == pieces_.begin()) {
    *sure = false;
    return y;
  }
  // The last piece of a tie answers (the empty first piece never does).
  --p;
  const uint32_t shift = p->old_off - p->new_off;
  return y + shift;
}

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void set32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void set16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t up4(uint32_t v) { return (v + 3) & ~3u; }
uint32_t down4(uint32_t v) { return v & ~3u; }
uint32_t up2(uint32_t v) { return (v + 1) & ~1u; }
uint32_t down2(uint32_t v) { return v & ~1u; }

constexpr uint32_t NO_WINDOW = 0xFFFFFFFFu;

// Carries no data: the reason is already in steps_.error when this is thrown, and run_fixup_scan
// turns it into the return value.
struct Failed {};

// Holds the cursor into the kind entries and the open literal window, which the stretches of one
// sector share and which are reset when a sector begins. It keeps references to the input and step
// source, so both must outlive it.
class Scanner {
 public:
  Scanner(const FixupScanInput& in, StepSource& steps) : in_(in), steps_(steps) {}

  void sector(uint32_t s, const std::vector<std::pair<uint32_t, uint32_t>>& seg_bounds,
              const std::vector<int>& seg_piece, const std::vector<bool>& seg_copy) {
    sector_ = s;
    const uint32_t s0 = s * in_.sector_size;
    const uint32_t s1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s0} + in_.sector_size, in_.new_len));
    ws_ = NO_WINDOW;
    we_ = 0;
    const auto& en = *in_.entries;
    // The search restarts from the first entry, so a sector does not depend on where the one
    // before left the cursor.
    cur_ = 0;
    while (cur_ + 1 < en.size() && en[cur_ + 1].start <= s0) ++cur_;
    steps_.begin_sector(s);
    // Segments are in ascending order; find the first that ends after s0.
    size_t i = std::upper_bound(seg_bounds.begin(), seg_bounds.end(), s0,
                                [](uint32_t v, const std::pair<uint32_t, uint32_t>& b) { return v < b.second; }) -
               seg_bounds.begin();
    for (; i < seg_bounds.size() && seg_bounds[i].first < s1; ++i) {
      uint32_t a = std::max(seg_bounds[i].first, s0), b = std::min(seg_bounds[i].second, s1);
      if (a >= b) continue;
      // A literal gap has no old position, so nothing in it can be retargeted; it is still walked
      // to offer its literal loads and to move the cursor.
      if (seg_piece[i] < 0) {
        apply(nullptr, a, b, false, true);
        continue;
      }
      const ScanPiece& p = (*in_.pieces)[seg_piece[i]];
      const uint32_t d = p.new_off - p.old_off;
      // An odd shift breaks half-word alignment, so the run is skipped. The cursor must still pass
      // the entries up to and including b, as apply would have left it, or the next run would be
      // read as the wrong kind.
      if (d & 1) {
        while (cur_ + 1 < en.size() && en[cur_ + 1].start <= b) {
          ++cur_;
          ws_ = NO_WINDOW;
        }
        continue;
      }
      // Diff runs are handed on without a piece, like literal gaps, and only copy runs are
      // retargeted.
      apply(seg_copy[i] ? &p : nullptr, a, b, seg_copy[i], (d & 3) == 0);
    }
  }

 private:
  void apply(const ScanPiece* piece, uint32_t from, uint32_t to, bool copy, bool aligned) {
    piece_ = piece;
    aligned_ = aligned;
    d_ = piece ? piece->new_off - piece->old_off : 0;
    const auto& en = *in_.entries;
    while (from < to) {
      // The last entry has no successor and reaches to the end of the address range.
      const uint32_t next = cur_ + 1 < en.size() ? en[cur_ + 1].start : 0xFFFFFFFFu;
      const uint32_t e = std::min(to, next);
      switch (en[cur_].kind) {
        case KIND_POINTERS:
          if (copy) pointers(up4(from), e < 4 ? 0 : down4(e));
          break;
        case KIND_THUMB:
          thumb(from, e);
          break;
        case KIND_ARM:
          arm(from, e);
          break;
        case KIND_OFFSETS:
          if (copy) refuse("self-relative offset tables are not followed");
          break;
        default:
          break;
      }
      // Windows must close before the kind changes. In reverse a fix is accepted even when its
      // literal does not fit, and this stops the scan if such a window is left open.
      if (ws_ != NO_WINDOW) refuse("a literal window outlives its stretch");
      if (next <= e) {
        ++cur_;
        ws_ = NO_WINDOW;
      }
      from = e;
    }
  }

  [[noreturn]] void refuse(const std::string& why) {
    if (steps_.error.empty()) steps_.error = why;
    throw Failed{};
  }

  uint32_t translate(uint32_t x, bool& sure) const {
    return in_.reverse ? in_.back->translate(x, &sure) : in_.translation->translate(x, &sure);
  }

  // Offers a candidate; true when it is fixed (its bytes then written).
  bool offer(uint32_t pos, uint32_t len, uint32_t value, bool retargets, bool usable, bool followable,
             bool opens_window = false) {
    // `usable` is passed on to help the step source decide, whereas `followable` is checked here,
    // after the answer: a forward fix the walk cannot continue from ends the scan.
    Candidate c{sector_, pos, len, {}, retargets, usable};
    if (len == 4)
      set32(c.proposed, value);
    else
      set16(c.proposed, static_cast<uint16_t>(value));
    c.changes = std::memcmp(c.proposed, in_.image + pos, len) != 0;
    c.opens_window = opens_window;
    const bool fix = steps_.step(c);
    // The error is checked before the answer, which means nothing once the step source has failed.
    if (!steps_.error.empty()) throw Failed{};
    if (!fix) return false;
    // The reverse pass is checked by its result; an unsure fix is answered there.
    if (!followable && !in_.reverse) refuse("a fix the scan cannot follow");
    // A candidate that does not retarget has nothing new to write, so accepting it leaves the
    // image alone.
    if (retargets) std::memcpy(in_.image + pos, c.proposed, len);
    return true;
  }

  void window_add(uint32_t p) {
    // The window is one range that grows to span its literals, not a set: [0x40, 0x44) plus 0x50
    // becomes [0x40, 0x54), and the words between are read as pointers as well.
    if (ws_ == NO_WINDOW) {
      ws_ = p;
      we_ = p + 4;
    } else if (p < ws_) {
      ws_ = p;
    } else if (p >= we_) {
      we_ = p + 4;
    }
  }
  // Whether adding p keeps the window closable inside [pos + step, e).
  bool window_fits(uint32_t p, uint32_t pos, uint32_t step, uint32_t e) const {
    uint32_t s = ws_ == NO_WINDOW ? p : std::min(ws_, p);
    uint64_t end = ws_ == NO_WINDOW ? uint64_t{p} + 4 : std::max<uint64_t>(we_, p >= we_ ? uint64_t{p} + 4 : we_);
    // The end must lie strictly before e, since pass_window resumes only then. With e = 0x80 a
    // literal at 0x78 fits, but one at 0x7C ends at 0x80 and does not.
    return s >= pos + step && end < e && (p & 3) == 0;
  }

  void pointers(uint32_t a, uint32_t b) {
    // With a shift that is not a multiple of 4, old words do not land on word positions, so none
    // are offered.
    if (!aligned_) return;
    const auto& src = *in_.src_regions;
    const auto& dst = *in_.dst_regions;
    for (uint32_t p = a; uint64_t{p} + 4 <= b; p += 4) {
      const uint32_t v = le32(in_.image + p);
      const int r = region_floor(src.data(), static_cast<uint32_t>(src.size()), v);
      const bool in_region = r >= 0 && v < src[r].end;
      bool use5 = false;
      if (in_.two_lists) {
        // step_b comes first in the expression so that it is called for each word in both
        // directions; its answer only counts in reverse.
        use5 = steps_.step_b(p, in_region) && in_.reverse;
        if (!steps_.error.empty()) throw Failed{};
      }
      // Exactly one of the two must hold. A word outside the source regions is normally no
      // pointer, and a word inside them that is flagged in reverse is left alone.
      if (in_region == use5) continue;
      uint32_t base = 0;
      if (use5) {
        const auto& l5 = *in_.list5;
        const int q = region_floor(l5.data(), static_cast<uint32_t>(l5.size()), v);
        // No end is checked here, matching the target side, which also takes the record below, or
        // 0 when there is none.
        base = q < 0 ? 0 : l5[q].value;
      } else {
        base = src[r].value;
      }
      bool sure = true;
      const uint32_t n = translate(v + base, sure);
      const int q = region_floor(dst.data(), static_cast<uint32_t>(dst.size()), n);
      offer(p, 4, n - (q < 0 ? 0 : dst[q].value), true, sure, sure);
    }
  }

  // At the window: its words as pointers, then on behind it. False when the
  // stretch ends first.
  bool pass_window(uint32_t& pos, uint32_t e) {
    pointers(ws_, std::min(e, we_));
    if (we_ < e) {
      pos = we_;
      ws_ = NO_WINDOW;
      return true;
    }
    return false;
  }

  void arm(uint32_t from, uint32_t to) {
    const uint32_t a = up4(from), e = to < 4 ? 0 : down4(to);
    // The first test keeps the unsigned subtraction from wrapping when rounding up passes the
    // rounded-down end.
    if (e < a || e - a <= 3) return;
    if (!aligned_) {
      ws_ = NO_WINDOW;
      return;
    }
    if (ws_ != NO_WINDOW && we_ <= a) ws_ = NO_WINDOW;
    if (ws_ != NO_WINDOW) refuse("a literal window outlives its stretch");
    uint32_t pos = a;
    for (;;) {
      // The limit is worked out anew for each word, because a fix in the body can open the window
      // or pull its start closer.
      while (pos < (ws_ != NO_WINDOW && ws_ < e ? ws_ : e)) {
        const uint32_t w = le32(in_.image + pos);
        const RefForm f = arm_form(w);
        if (!piece_) {
          if (f == RefForm::ARM_LDR_LIT) offer(pos, 4, w, false, false, false, true);
        } else if (f != RefForm::NONE) {
          bool sure = true;
          // The lambda lowers `sure` while retarget_arm runs, so `sure` may only be read after
          // that call.
          Translate t = [&](uint32_t, uint32_t x) { return translate(x, sure); };
          uint32_t lit = 0;
          const ArmWord r = retarget_arm(w, pos, d_, in_.reverse, t, &lit);
          const int64_t off = static_cast<int32_t>(lit - pos - 8);
          // For word-aligned literals this means pos + 4 to pos + 1020. A load reaching backward
          // or farther opens no window, and its fix needs no room for one.
          const bool opens = f == RefForm::ARM_LDR_LIT && off >= -7 && off <= 1015;
          const bool fits = !opens || window_fits(lit, pos, 4, e);
          // The window grows only after an accepted fix; the literal of a refused load is not read
          // as a pointer on its account.
          if (offer(pos, 4, r.word, true, r.in_range && sure && fits, fits, opens) && opens) window_add(lit);
        }
        pos += 4;
      }
      if (ws_ == NO_WINDOW || ws_ >= e || !pass_window(pos, e)) return;
    }
  }

  void thumb(uint32_t from, uint32_t to) {
    uint32_t pos = up2(from);
    const uint32_t e = down2(to);
    if (ws_ != NO_WINDOW && we_ <= up4(pos)) ws_ = NO_WINDOW;
    if (ws_ != NO_WINDOW) refuse("a literal window outlives its stretch");
    if (!piece_) {
      for (; pos + 2 <= e; pos += 2) {
        const uint16_t h = le16(in_.image + pos);
        const RefForm f = thumb_form(h);
        if (f == RefForm::T_LDR_LIT) offer(pos, 2, h, false, false, false, true);
        // ADR opens no window, so the walk can go on after any answer and the candidate is marked
        // followable.
        if (f == RefForm::T_ADR) offer(pos, 2, h, false, false, true);
      }
      return;
    }
    const uint32_t p_new = piece_->new_off, p_len = piece_->len;
    for (;;) {
      for (;;) {
        const uint32_t limit = ws_ != NO_WINDOW && ws_ < e ? ws_ : e;
        if (pos >= limit) break;
        const uint16_t h = le16(in_.image + pos);
        const RefForm f = thumb_form(h);
        bool sure = true;
        Translate t = [&](uint32_t, uint32_t x) { return translate(x, sure); };
        if (f == RefForm::T_LDR_LIT || f == RefForm::T_ADR) {
          uint32_t lit = 0;
          const ThumbHalf r = retarget_thumb(h, pos, d_, in_.reverse, t, &lit);
          const bool opens = f == RefForm::T_LDR_LIT;
          const bool fits = !opens || window_fits(lit, pos, 2, e);
          if (offer(pos, 2, r.half, true, r.in_range && sure && fits, fits, opens) && opens) window_add(lit);
        } else if (f == RefForm::T_BCOND || f == RefForm::T_B) {
          // A branch inside its own piece keeps its distance and is not offered. The unsigned
          // difference tests both ends at once: for a piece at 0x200 of length 0x100, target 0x1F0
          // wraps to a huge value and is offered, while 0x280 gives 0x80 and is not.
          if (thumb_target(h, pos) - p_new >= p_len) {
            const ThumbHalf r = retarget_thumb(h, pos, d_, in_.reverse, t, nullptr);
            offer(pos, 2, r.half, true, r.in_range && sure, true);
          }
        } else if (f == RefForm::T_BL && pos + 4 <= limit && thumb_bl_second(le16(in_.image + pos + 2))) {
          // Both halves lie before the limit here. A first half cut off by the window or the
          // stretch end is stepped over as a plain half-word.
          const uint16_t h2 = le16(in_.image + pos + 2);
          if (thumb_bl_target(h, h2, pos) - p_new >= p_len) {
            const ThumbPair r = retarget_thumb_bl(h, h2, pos, d_, in_.reverse, t);
            // The first half goes into the low 16 bits because the word is stored little-endian.
            offer(pos, 4, r.h1 | static_cast<uint32_t>(r.h2) << 16, true, r.in_range && sure, true);
          }
          pos += 4;
          continue;
        }
        pos += 2;
      }
      if (ws_ == NO_WINDOW || ws_ >= e || !pass_window(pos, e)) return;
    }
  }

  const FixupScanInput& in_;
  StepSource& steps_;
  uint32_t sector_ = 0;
  size_t cur_ = 0;
  // The open literal window [ws_, we_); we_ has no meaning while ws_ is NO_WINDOW.
  uint32_t ws_ = NO_WINDOW, we_ = 0;
  const ScanPiece* piece_ = nullptr;
  bool aligned_ = true;
  // New minus old offset of the current piece, or 0 where there is none.
  uint32_t d_ = 0;
};

}  // namespace

std::string run_fixup_scan(const FixupScanInput& in, StepSource& steps) {
  if (in.entries->empty() || (*in.entries)[0].start != 0) return "the fix-up entries do not start at 0";
  // The stretches of the rebuild: literal gaps, copy and diff runs.
  std::vector<std::pair<uint32_t, uint32_t>> bounds;
  std::vector<int> piece_of;
  std::vector<bool> copy;
  uint32_t q = 0;
  for (size_t i = 0; i < in.pieces->size(); ++i) {
    const ScanPiece& p = (*in.pieces)[i];
    if (p.new_off > q) {
      bounds.push_back({q, p.new_off});
      piece_of.push_back(-1);
      copy.push_back(false);
    }
    uint32_t at = p.new_off;
    for (size_t k = 0; k < p.runs.size(); ++k) {
      // Runs alternate, starting with copy: {16, 4, 12} at 0x100 gives copy to 0x110, diff to
      // 0x114 and copy to 0x120. An empty run yields an empty stretch, which the sector loop
      // skips.
      bounds.push_back({at, at + p.runs[k]});
      piece_of.push_back(static_cast<int>(i));
      copy.push_back(k % 2 == 0);
      at += p.runs[k];
    }
    q = std::max(q, at);
  }
  if (q < in.new_len) {
    bounds.push_back({q, in.new_len});
    piece_of.push_back(-1);
    copy.push_back(false);
  }
  Scanner sc(in, steps);
  // Rounds up in 64 bits, so a partial last sector is scanned too: 0x2100 bytes in sectors of
  // 0x1000 make 3. An empty image has none.
  const uint32_t sectors = static_cast<uint32_t>((uint64_t{in.new_len} + in.sector_size - 1) / in.sector_size);
  try {
    for (uint32_t s = 0; s < sectors; ++s) sc.sector(s, bounds, piece_of, copy);
  } catch (const Failed&) {
    return steps.error.empty() ? "fix-up scan failed" : steps.error;
  }
  return steps.error;
}

}  // namespace delta_builder
