// Covering of the new image by copy pieces: exact matches found through a
// hash of short windows of the old image, widened backwards over literal bytes
// and forwards over stretches that are mostly equal (the rest become diff
// runs).
#include <algorithm>

#include "tools/delta_builder/delta_internal.h"

namespace delta_builder {
namespace {

constexpr uint32_t WINDOW = 12;
constexpr uint32_t MIN_CONTINUATION = 8;
constexpr uint32_t MIN_COPY_RUN = 4;  // shorter equal stretches inside a diff stay diff

uint32_t window_hash(const uint8_t* p) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < WINDOW; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

class OldIndex {
 public:
  explicit OldIndex(const SectionImages& img) : img_(img) {
    uint32_t bits = 10;
    while ((1u << bits) < 2 * img.old_len && bits < 24) ++bits;
    mask_ = (1u << bits) - 1;
    table_.assign(mask_ + 1, 0);
    if (img.old_len < WINDOW) return;
    uint32_t clean = 0;  // non-excluded bytes ending at i
    for (uint32_t i = 0; i < img.old_len; ++i) {
      clean = img.old_excluded[i] ? 0 : clean + 1;
      if (clean >= WINDOW) {
        uint32_t start = i + 1 - WINDOW;
        table_[window_hash(img.old_data + start) & mask_] = start + 1;
      }
    }
  }
  // A candidate old offset for the window at new offset q, or -1.
  int64_t lookup(uint32_t q) const {
    if (q + WINDOW > img_.new_len || img_.old_len < WINDOW) return -1;
    uint32_t v = table_[window_hash(img_.new_data + q) & mask_];
    return v == 0 ? -1 : static_cast<int64_t>(v - 1);
  }

 private:
  const SectionImages& img_;
  uint32_t mask_ = 0;
  std::vector<uint32_t> table_;
};

uint32_t exact_len(const SectionImages& img, uint32_t o, uint32_t q) {
  uint32_t n = 0;
  while (o + n < img.old_len && q + n < img.new_len && !img.old_excluded[o + n] &&
         img.old_data[o + n] == img.new_data[q + n])
    ++n;
  return n;
}

// Length by which a piece ending at (o, q) is best widened over mostly equal
// bytes: the end that maximises twice the equal bytes minus the length.
// Length of the equal stretch at (o, q), counted up to `cap`.
uint32_t exact_len_capped(const SectionImages& img, uint32_t o, uint32_t q, uint32_t cap) {
  uint32_t n = 0;
  while (n < cap && o + n < img.old_len && q + n < img.new_len && !img.old_excluded[o + n] &&
         img.old_data[o + n] == img.new_data[q + n])
    ++n;
  return n;
}

// With `index`, the extension also ends at a differing byte from which other
// old bytes match exactly for at least SWITCH_LEN bytes (a table whose rows
// moved matches better at its own shift).
constexpr uint32_t SWITCH_LEN = 32;

uint32_t fuzzy_extend(const SectionImages& img, uint32_t o, uint32_t q, const OldIndex* index = nullptr) {
  int64_t score = 0, best_score = 0;
  uint32_t best = 0;
  for (uint32_t i = 0; o + i < img.old_len && q + i < img.new_len && !img.old_excluded[o + i]; ++i) {
    const bool same = img.old_data[o + i] == img.new_data[q + i];
    if (!same && index) {
      const int64_t c = index->lookup(q + i);
      if (c >= 0 && c != static_cast<int64_t>(o + i) &&
          exact_len_capped(img, static_cast<uint32_t>(c), q + i, SWITCH_LEN) == SWITCH_LEN)
        break;
    }
    score += same ? 1 : -1;
    if (score > best_score) {
      best_score = score;
      best = i + 1;
    }
    if (score < best_score - 32) break;
  }
  return best;
}

}  // namespace

std::vector<Piece> cover_image(const SectionImages& img, bool switch_to_better) {
  std::vector<Piece> pieces;
  OldIndex index(img);
  uint32_t q = 0, lit_start = 0;
  while (q < img.new_len) {
    int64_t best_o = -1;
    uint32_t best_len = 0;
    if (!pieces.empty()) {
      const Piece& prev = pieces.back();
      uint64_t o = static_cast<uint64_t>(prev.old_off) + prev.len + (q - (prev.new_off + prev.len));
      if (o < img.old_len) {
        uint32_t n = exact_len(img, static_cast<uint32_t>(o), q);
        if (n >= MIN_CONTINUATION) {
          best_o = static_cast<int64_t>(o);
          best_len = n;
        }
      }
    }
    int64_t cand = index.lookup(q);
    if (cand >= 0) {
      uint32_t n = exact_len(img, static_cast<uint32_t>(cand), q);
      if (n >= WINDOW && n > best_len) {
        best_o = cand;
        best_len = n;
      }
    }
    if (best_o < 0) {
      ++q;
      continue;
    }
    uint32_t o = static_cast<uint32_t>(best_o);
    while (q > lit_start && o > 0 && !img.old_excluded[o - 1] && img.old_data[o - 1] == img.new_data[q - 1]) {
      --q;
      --o;
      ++best_len;
    }
    best_len += fuzzy_extend(img, o + best_len, q + best_len, switch_to_better ? &index : nullptr);
    if (!pieces.empty() && pieces.back().new_off + pieces.back().len == q &&
        pieces.back().old_off + pieces.back().len == o) {
      pieces.back().len += best_len;
    } else {
      pieces.push_back({o, q, best_len});
    }
    q += best_len;
    lit_start = q;
  }
  // The carried ranges replace whatever covered their new bytes.
  for (const Piece& c : img.carried) {
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
      uint32_t a = p.new_off, e = p.new_off + p.len, ca = c.new_off, ce = c.new_off + c.len;
      if (e <= ca || a >= ce) {
        out.push_back(p);
        continue;
      }
      if (a < ca) out.push_back({p.old_off, a, ca - a});
      if (e > ce) out.push_back({p.old_off + (ce - a), ce, e - ce});
    }
    out.push_back(c);
    pieces.swap(out);
  }
  std::sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.new_off < y.new_off; });
  return pieces;
}

std::vector<uint32_t> piece_runs(const SectionImages& img, const Piece& p) {
  // Equal stretches of at least MIN_COPY_RUN bytes are copy runs, the rest
  // diff; a stretch at either end of the piece is a copy run whatever its size.
  std::vector<uint32_t> runs;
  uint32_t i = 0, copy_start = 0;
  bool in_copy = true;
  auto equal = [&](uint32_t k) { return img.old_data[p.old_off + k] == img.new_data[p.new_off + k]; };
  while (i < p.len) {
    if (in_copy) {
      if (equal(i)) {
        ++i;
        continue;
      }
      runs.push_back(i - copy_start);
      in_copy = false;
      copy_start = i;  // diff start
      continue;
    }
    // In a diff: find the next equal stretch long enough to end it.
    uint32_t j = i;
    while (j < p.len && !equal(j)) ++j;
    uint32_t k = j;
    while (k < p.len && equal(k)) ++k;
    if (k - j >= MIN_COPY_RUN || k == p.len) {
      runs.push_back(j - copy_start);
      in_copy = true;
      copy_start = j;
      i = j;
    } else {
      i = k;
    }
  }
  // The loop leaves every diff through a copy run, so the piece ends in one.
  runs.push_back(p.len - copy_start);
  return runs;
}

void cut_reuse(std::vector<Piece>& pieces, uint32_t sector_size, uint32_t t, uint32_t s) {
  uint64_t t0 = static_cast<uint64_t>(t) * sector_size, t1 = t0 + sector_size;
  uint64_t s0 = static_cast<uint64_t>(s) * sector_size, s1 = s0 + sector_size;
  std::vector<Piece> out;
  for (const Piece& p : pieces) {
    if (p.carried) {
      out.push_back(p);
      continue;
    }
    // The bytes to drop are those at new offsets in [t0, t1) whose old offset
    // lies in [s0, s1): one interval of the piece, as both move together.
    uint64_t lo = std::max<uint64_t>(t0 - std::min<uint64_t>(t0, p.new_off), s0 - std::min<uint64_t>(s0, p.old_off));
    uint64_t hi = std::min<uint64_t>({static_cast<uint64_t>(p.len), t1 > p.new_off ? t1 - p.new_off : 0,
                                      s1 > p.old_off ? s1 - p.old_off : 0});
    if (lo >= hi) {
      out.push_back(p);
      continue;
    }
    if (lo > 0) out.push_back({p.old_off, p.new_off, static_cast<uint32_t>(lo)});
    if (hi < p.len)
      out.push_back({p.old_off + static_cast<uint32_t>(hi), p.new_off + static_cast<uint32_t>(hi),
                     p.len - static_cast<uint32_t>(hi)});
  }
  pieces.swap(out);
}

}  // namespace delta_builder
