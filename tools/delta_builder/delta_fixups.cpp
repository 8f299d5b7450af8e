// Fix-up mode of the delta builder: runs that the fix-ups complete, and the
// region lists and fix-up tables at the head of stream 1.
#include <algorithm>
#include <cstring>
#include <set>

#include "tools/delta_builder/delta_internal.h"
#include "tools/delta_builder/fixup_layout.h"
#include "tools/delta_builder/fixup_scan.h"

namespace delta_builder {

namespace {

constexpr uint32_t MIN_COPY_RUN = 4;
constexpr int MAX_ROUNDS = 64;

// Runs copy, diff, ..., copy of a piece whose bytes under `diff` must come
// from the diff; copy stretches shorter than MIN_COPY_RUN inside a diff join
// it (and are marked). The piece ends in a copy run.
std::vector<uint32_t> runs_from_mask(std::vector<bool>& diff) {
  const uint32_t len = static_cast<uint32_t>(diff.size());
  std::vector<uint32_t> runs;
  uint32_t i = 0, start = 0;
  while (i < len) {
    while (i < len && !diff[i]) ++i;
    if (i == len) break;
    runs.push_back(i - start);  // copy
    start = i;
    // Diff up to the next equal stretch long enough to end it.
    for (;;) {
      while (i < len && diff[i]) ++i;
      uint32_t k = i;
      while (k < len && !diff[k]) ++k;
      if (k - i >= MIN_COPY_RUN || k == len) break;
      std::fill(diff.begin() + i, diff.begin() + k, true);
      i = k;
    }
    runs.push_back(i - start);  // diff
    start = i;
  }
  runs.push_back(len - start);
  return runs;
}

class BuilderSteps : public StepSource {
 public:
  BuilderSteps(const uint8_t* new_data, uint32_t sectors, const std::set<uint32_t>& forced_skip)
      : new_(new_data), forced_skip_(forced_skip), decisions_(sectors), a_pos_(sectors), a_len_(sectors), b_steps_(sectors) {}
  void begin_sector(uint32_t s) override { sector_ = s; }
  bool step(const Candidate& c) override {
    bool fix = builder_fixes(c, new_) && !forced_skip_.count(c.pos);
    std::vector<bool>& cur = decisions_[sector_];
    // Either answer gives the same bytes: continue the current run.
    if (fix && !c.changes && !c.opens_window) fix = !cur.empty() && cur.back();
    cur.push_back(fix);
    a_pos_[sector_].push_back(c.pos);
    a_len_[sector_].push_back(c.len);
    return fix;
  }
  bool step_b(uint32_t pos, bool in_region) override {
    b_steps_[sector_].push_back({pos, in_region});
    return false;
  }
  const std::vector<std::vector<bool>>& decisions() const { return decisions_; }
  const std::vector<std::vector<uint32_t>>& a_positions() const { return a_pos_; }
  const std::vector<std::vector<uint32_t>>& a_lengths() const { return a_len_; }
  const std::vector<std::vector<std::pair<uint32_t, bool>>>& b_steps() const { return b_steps_; }

 private:
  const uint8_t* new_;
  const std::set<uint32_t>& forced_skip_;
  std::vector<std::vector<bool>> decisions_;
  std::vector<std::vector<uint32_t>> a_pos_, a_len_;
  std::vector<std::vector<std::pair<uint32_t, bool>>> b_steps_;  // position, in a list-1 region
  uint32_t sector_ = 0;
};

// The reverse pass over the new image: the forward decisions replayed step
// by step (the same candidates must come in the same order), and RunCursor B
// set to "fix" wherever the reverse pass would otherwise disagree with the
// forward one about a pointer candidate.
class ReverseSteps : public StepSource {
 public:
  explicit ReverseSteps(const BuilderSteps& fwd)
      : fwd_(fwd), b_decisions_(fwd.decisions().size()) {}
  void begin_sector(uint32_t s) override {
    check_sector_done();
    sector_ = s;
    a_ = b_ = 0;
    started_ = true;
  }
  // After the last sector: whether every sector met all its forward steps.
  void check_sector_done() {
    if (started_ && error.empty() &&
        (a_ != fwd_.a_positions()[sector_].size() || b_ != fwd_.b_steps()[sector_].size()))
      error = "the reverse pass meets fewer code references than the forward pass";
  }
  bool step(const Candidate& c) override {
    const auto& pos = fwd_.a_positions()[sector_];
    if (a_ >= pos.size() || pos[a_] != c.pos) {
      error = "the reverse pass meets other code references than the forward pass";
      return false;
    }
    const bool fix = fwd_.decisions()[sector_][a_++];
    // A lookup that another reading of the piece search could answer
    // differently: the fix is given up.
    if (fix && c.retargets && !c.usable) unsure.push_back(c.pos);
    return fix;
  }
  bool step_b(uint32_t pos, bool in_region) override {
    const auto& bs = fwd_.b_steps()[sector_];
    if (b_ >= bs.size() || bs[b_].first != pos) {
      error = "the reverse pass meets other pointer words than the forward pass";
      return false;
    }
    const bool fix = in_region != bs[b_++].second;
    b_decisions_[sector_].push_back(fix);
    return fix;
  }
  const std::vector<std::vector<bool>>& b_decisions() const { return b_decisions_; }
  std::vector<uint32_t> unsure;  // fixes whose reverse translation is not sure

 private:
  const BuilderSteps& fwd_;
  std::vector<std::vector<bool>> b_decisions_;
  uint32_t sector_ = 0;
  size_t a_ = 0, b_ = 0;
  bool started_ = false;
};

void put_u16esc(std::vector<uint8_t>& out, uint32_t v) {
  if (v < 0xFFFF) {
    put_u16(out, static_cast<uint16_t>(v));
  } else {
    put_u16(out, 0xFFFF);
    put_u32(out, v);
  }
}

// Run starts, run states and the run block of one RunCursor: per sector,
// alternating fix and skip runs that end exactly at its last step.
void encode_runs(const std::vector<std::vector<bool>>& per_sector, uint32_t sectors, std::vector<uint8_t>& out,
                 uint32_t* steps, uint32_t* fixes) {
  std::vector<uint8_t> block, starts, states;
  uint32_t prev = 0;
  // One entry per sector record 0 .. N - 1: the SectorRecord table of a
  // plain image holds no closing record.
  for (uint32_t s = 0; s < sectors; ++s) {
    const uint32_t here = static_cast<uint32_t>(block.size());
    put_u16esc(starts, here - prev);
    prev = here;
    if (per_sector[s].empty()) {
      put_sesc(states, 0);
      continue;
    }
    const std::vector<bool>& d = per_sector[s];
    // A state of the other kind with count 0: the first step reads a run.
    put_sesc(states, d[0] ? -1 : 0);
    for (size_t i = 0; i < d.size();) {
      size_t j = i;
      while (j < d.size() && d[j] == d[i]) ++j;
      const uint32_t n = static_cast<uint32_t>(j - i - 1);
      if (d[i])
        put_u16esc(block, n);
      else
        put_esc(block, n);
      if (steps) *steps += static_cast<uint32_t>(j - i);
      if (fixes) *fixes += d[i] ? static_cast<uint32_t>(j - i) : 0;
      i = j;
    }
  }
  out.insert(out.end(), starts.begin(), starts.end());
  out.insert(out.end(), states.begin(), states.end());
  put_esc(out, static_cast<uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
}

void put_flat_list(std::vector<uint8_t>& h, const std::vector<CodeRegion>& list) {
  h.push_back(static_cast<uint8_t>(list.size()));
  for (const CodeRegion& r : list) {
    put_u32(h, r.start);
    put_u32(h, r.end);
    put_u32(h, r.value);
  }
}

void put_two_level_list(std::vector<uint8_t>& h, const std::vector<CodeRegion>& list) {
  if (list.empty()) {
    h.insert(h.end(), {0, 0, 0});
    return;
  }
  put_u16(h, 1);
  put_esc(h, static_cast<uint32_t>(list.size()));
  h.push_back(1);
  put_u32(h, 0);
  uint32_t end = 0;
  for (const CodeRegion& r : list) {
    put_esc(h, r.start - end);
    put_esc(h, r.end - r.start);
    put_u32(h, r.value);
    end = r.end;
  }
}

}  // namespace

bool builder_fixes(const Candidate& c, const uint8_t* new_image) {
  return c.retargets && c.usable && std::memcmp(c.proposed, new_image + c.pos, c.len) == 0;
}

std::vector<uint8_t> reference_blind(const uint8_t* data, uint32_t len) {
  std::vector<uint8_t> out(data, data + len);
  for (uint32_t p = 0; p + 4 <= len; p += 4) {
    const uint32_t w = out[p] | out[p + 1] << 8 | out[p + 2] << 16 | static_cast<uint32_t>(out[p + 3]) << 24;
    const RefForm f = arm_form(w);
    if ((f == RefForm::ARM_BRANCH && (w >> 28) == 0xE) || f == RefForm::ARM_BLX) {
      out[p] = out[p + 1] = out[p + 2] = 0;
    } else if (f == RefForm::ARM_LDR_LIT) {
      out[p] = 0;
      out[p + 1] &= 0xF0;
    }
  }
  for (uint32_t p = 0; p + 4 <= len; p += 2) {
    const uint16_t h1 = static_cast<uint16_t>(out[p] | out[p + 1] << 8);
    const uint16_t h2 = static_cast<uint16_t>(out[p + 2] | out[p + 3] << 8);
    if (thumb_form(h1) == RefForm::T_BL && (h2 & 0xF800) == 0xF800) {
      out[p] = 0;
      out[p + 1] &= 0xF8;
      out[p + 2] = 0;
      out[p + 3] &= 0xF8;
      p += 2;
    }
  }
  return out;
}

std::vector<ScanPiece> fixup_walk(const std::vector<Piece>& pieces, uint32_t new_len, std::vector<int>& walk_of) {
  // The walk as the delta writes it (see build_section).
  std::vector<ScanPiece> walk;
  walk_of.assign(pieces.size(), 0);
  if (pieces.empty() || pieces[0].new_off != 0 || pieces[0].old_off != 0) walk.push_back({0, 0, 0, {0}, true});
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    bool group_start = walk.empty();
    if (!walk.empty()) {
      const ScanPiece& pr = walk.back();
      const uint32_t old_end = pr.old_off + pr.len, gap_new = p.new_off - (pr.new_off + pr.len);
      group_start = !(p.old_off >= old_end && p.old_off - old_end != gap_new);
    }
    walk_of[i] = static_cast<int>(walk.size());
    walk.push_back({p.old_off, p.new_off, p.len, {p.len}, group_start});
  }
  if (walk.back().new_off + walk.back().len < new_len) {
    const ScanPiece& pr = walk.back();
    const uint32_t old_end = pr.old_off + pr.len, gap_new = new_len - (pr.new_off + pr.len);
    walk.push_back({old_end, new_len, 0, {0}, !(gap_new != 0)});
  }
  return walk;
}

std::vector<uint8_t> predict_pointers(const SectionImages& img, const std::vector<Piece>& pieces,
                                      const ImageLayout& old_lay, const ImageLayout& new_lay,
                                      const uint8_t* old_data) {
  std::vector<int> walk_of;
  const std::vector<ScanPiece> walk = fixup_walk(pieces, img.new_len, walk_of);
  const PieceTranslation tr(walk, img.old_len);
  std::vector<uint8_t> out(old_data, old_data + img.old_len);
  const std::vector<CodeRegion>& src = old_lay.by_address;
  const std::vector<CodeRegion>& dst = new_lay.by_offset;
  const std::vector<FixupEntry>& en = old_lay.kinds;
  for (size_t i = 0; i < en.size(); ++i) {
    if (en[i].kind != KIND_POINTERS) continue;
    const uint32_t end = i + 1 < en.size() ? en[i + 1].start : img.old_len;
    for (uint64_t p = (en[i].start + 3u) & ~3u; p + 4 <= end && p + 4 <= img.old_len; p += 4) {
      // In a symbol table only the name offsets and values.
      bool other_symbol_word = false;
      for (const auto& [a, e] : old_lay.symbol_tables)
        if (p >= a && p < e && (p - a) % 16 >= 8) other_symbol_word = true;
      if (other_symbol_word) continue;
      uint8_t* w = out.data() + p;
      const uint32_t v = w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
      const int r = region_floor(src.data(), static_cast<uint32_t>(src.size()), v);
      if (r < 0 || v >= src[r].end) continue;
      bool sure = true;
      const uint32_t t = tr.translate(v + src[r].value, &sure);
      if (!sure) continue;
      const int q = region_floor(dst.data(), static_cast<uint32_t>(dst.size()), t);
      const uint32_t n = t - (q < 0 ? 0 : dst[q].value);
      for (int k = 0; k < 4; ++k) w[k] = static_cast<uint8_t>(n >> (8 * k));
    }
  }
  return out;
}

std::string plan_fixups(const SectionImages& img, const std::vector<Piece>& pieces, uint32_t S,
                        const ImageLayout& old_lay, const ImageLayout& new_lay, bool two_lists,
                        FixupPlan& plan) {
  std::vector<int> walk_of;
  std::vector<ScanPiece> walk = fixup_walk(pieces, img.new_len, walk_of);
  const PieceTranslation tr(walk, img.old_len);
  const uint32_t sectors = static_cast<uint32_t>((uint64_t{img.new_len} + S - 1) / S);

  std::vector<std::vector<bool>> mask(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) mask[i].assign(pieces[i].len, false);
  std::vector<uint8_t> buf(img.new_len);
  std::set<uint32_t> forced_skip;  // fixes the reverse pass cannot undo exactly
  const NewToOldTranslation back(walk, img.new_len);
  const std::vector<CodeRegion>& list3 = new_lay.by_address;
  const std::vector<CodeRegion>& list4 = old_lay.by_offset;
  for (int round = 0;; ++round) {
    if (round == MAX_ROUNDS) return "fix-up runs do not settle";
    for (size_t i = 0; i < pieces.size(); ++i) walk[walk_of[i]].runs = runs_from_mask(mask[i]);
    // The rebuilt bytes before the fix-ups: new bytes but in copy runs.
    std::memcpy(buf.data(), img.new_data, img.new_len);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const ScanPiece& p = walk[walk_of[i]];
      uint32_t at = 0;
      for (size_t k = 0; k < p.runs.size(); at += p.runs[k], ++k)
        if (k % 2 == 0) std::memcpy(buf.data() + p.new_off + at, img.old_data + p.old_off + at, p.runs[k]);
    }
    BuilderSteps steps(img.new_data, sectors, forced_skip);
    FixupScanInput in{buf.data(), img.new_len, S, &walk, &new_lay.kinds, &old_lay.by_address, &new_lay.by_offset,
                      &tr};
    in.two_lists = two_lists;
    std::string err = run_fixup_scan(in, steps);
    if (!err.empty()) return err;
    bool settled = true;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Piece& p = pieces[i];
      for (uint32_t k = 0; k < p.len; ++k)
        if (buf[p.new_off + k] != img.new_data[p.new_off + k] && !mask[i][k]) {
          mask[i][k] = true;
          settled = false;
        }
    }
    if (!settled) continue;

    std::vector<std::vector<bool>> b_decisions(sectors);
    if (two_lists) {
      // The resume's reverse pass over the new image must give back the old
      // bytes of every copy run; a fix it cannot undo is given up.
      std::memcpy(buf.data(), img.new_data, img.new_len);
      ReverseSteps rev(steps);
      FixupScanInput rin{buf.data(), img.new_len, S, &walk, &new_lay.kinds, &list3, &list4, &tr};
      rin.two_lists = true;
      rin.reverse = true;
      rin.list5 = &list3;
      rin.back = &back;
      err = run_fixup_scan(rin, rev);
      rev.check_sector_done();
      if (err.empty()) err = rev.error;
      if (!err.empty()) return "fix-ups with IFS: " + err;
      b_decisions = rev.b_decisions();
      std::vector<std::pair<uint32_t, uint32_t>> fixed;  // position, length of each fix
      {
        for (uint32_t s = 0; s < sectors; ++s)
          for (size_t k = 0; k < steps.decisions()[s].size(); ++k)
            if (steps.decisions()[s][k]) fixed.push_back({steps.a_positions()[s][k], steps.a_lengths()[s][k]});
        std::sort(fixed.begin(), fixed.end());
      }
      bool exact = rev.unsure.empty();
      forced_skip.insert(rev.unsure.begin(), rev.unsure.end());
      for (size_t i = 0; i < pieces.size(); ++i) {
        const ScanPiece& p = walk[walk_of[i]];
        uint32_t at = 0;
        for (size_t k = 0; k < p.runs.size(); at += p.runs[k], ++k) {
          if (k % 2 == 1) continue;
          for (uint32_t x = at; x < at + p.runs[k]; ++x) {
            if (buf[p.new_off + x] == img.old_data[p.old_off + x]) continue;
            // The fix that wrote this byte (a candidate spans at most 4 bytes).
            const uint32_t q = p.new_off + x;
            auto f = std::upper_bound(fixed.begin(), fixed.end(), std::make_pair(q, 0xFFFFFFFFu));
            if (f == fixed.begin() || q - (f - 1)->first >= (f - 1)->second)
              return "fix-ups with IFS: the reverse pass changes bytes no fix wrote";
            forced_skip.insert((f - 1)->first);
            exact = false;
          }
        }
      }
      if (!exact) continue;
    }

    plan.runs.clear();
    for (size_t i = 0; i < pieces.size(); ++i) plan.runs.push_back(walk[walk_of[i]].runs);
    std::vector<uint8_t> t1, t2, t3;
    plan.candidates = plan.fixes = 0;
    encode_runs(steps.decisions(), sectors, t3, &plan.candidates, &plan.fixes);
    if (two_lists) encode_runs(b_decisions, sectors, t3, nullptr, nullptr);
    const std::vector<FixupEntry>& en = new_lay.kinds;
    put_u16esc(t1, static_cast<uint32_t>(en.size()));
    for (size_t i = 0; i < en.size(); ++i) {
      put_esc(t1, en[i].start - (i ? en[i - 1].start : 0));
      t2.push_back(en[i].kind);
    }

    // List 1 (two-level, one group at base 0) and list 2 (flat); with two
    // lists also list 3 (two-level), list 4 and list 5 (flat).
    std::vector<uint8_t>& h = plan.head;
    h.clear();
    const std::vector<CodeRegion>& src = old_lay.by_address;
    const std::vector<CodeRegion>& dst = new_lay.by_offset;
    if (src.size() > 0xFFFE || dst.size() > 255) return "too many address regions";
    if (two_lists && (list3.size() > 255 || list4.size() > 255)) return "too many address regions";
    put_two_level_list(h, src);
    put_flat_list(h, src.empty() ? std::vector<CodeRegion>{} : dst);
    if (two_lists) {
      put_two_level_list(h, list3);
      put_flat_list(h, list3.empty() ? std::vector<CodeRegion>{} : list4);
      put_flat_list(h, list3);
    }
    put_u32(h, static_cast<uint32_t>(t1.size()));
    put_u32(h, static_cast<uint32_t>(t2.size()));
    put_u32(h, static_cast<uint32_t>(t3.size()));
    h.insert(h.end(), t1.begin(), t1.end());
    h.insert(h.end(), t2.begin(), t2.end());
    h.insert(h.end(), t3.begin(), t3.end());
    plan.tables_size = static_cast<uint32_t>(t1.size() + t2.size() + t3.size());
    plan.two_lists = two_lists;
    return "";
  }
}

}  // namespace delta_builder
