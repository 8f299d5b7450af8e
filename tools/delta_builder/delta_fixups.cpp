// Fix-up mode of the delta builder: runs that the fix-ups complete, and the
// region lists and fix-up tables at the head of stream 1.
#include <algorithm>
#include <cstring>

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
  BuilderSteps(const uint8_t* new_data, uint32_t sectors) : new_(new_data), decisions_(sectors) {}
  void begin_sector(uint32_t s) override { cur_ = &decisions_[s]; }
  bool step(const Candidate& c) override {
    bool fix = builder_fixes(c, new_);
    // Either answer gives the same bytes: continue the current run.
    if (fix && !c.changes && !c.opens_window) fix = !cur_->empty() && cur_->back();
    cur_->push_back(fix);
    return fix;
  }
  const std::vector<std::vector<bool>>& decisions() const { return decisions_; }

 private:
  const uint8_t* new_;
  std::vector<std::vector<bool>> decisions_;
  std::vector<bool>* cur_ = nullptr;
};

void put_u16esc(std::vector<uint8_t>& out, uint32_t v) {
  if (v < 0xFFFF) {
    put_u16(out, static_cast<uint16_t>(v));
  } else {
    put_u16(out, 0xFFFF);
    put_u32(out, v);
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

std::string plan_fixups(const SectionImages& img, const std::vector<Piece>& pieces, uint32_t S,
                        const ImageLayout& old_lay, const ImageLayout& new_lay, FixupPlan& plan) {
  // The walk as the delta writes it (see build_section).
  std::vector<ScanPiece> walk;
  std::vector<int> walk_of(pieces.size());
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
  if (walk.back().new_off + walk.back().len < img.new_len) {
    const ScanPiece& pr = walk.back();
    const uint32_t old_end = pr.old_off + pr.len, gap_new = img.new_len - (pr.new_off + pr.len);
    walk.push_back({old_end, img.new_len, 0, {0}, !(gap_new != 0)});
  }
  const PieceTranslation tr(walk, img.old_len);
  const uint32_t sectors = static_cast<uint32_t>((uint64_t{img.new_len} + S - 1) / S);

  std::vector<std::vector<bool>> mask(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) mask[i].assign(pieces[i].len, false);
  std::vector<uint8_t> buf(img.new_len);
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
    BuilderSteps steps(img.new_data, sectors);
    FixupScanInput in{buf.data(), img.new_len, S, &walk, &new_lay.kinds, &old_lay.by_address, &new_lay.by_offset,
                      &tr};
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

    plan.runs.clear();
    for (size_t i = 0; i < pieces.size(); ++i) plan.runs.push_back(walk[walk_of[i]].runs);
    // Run block A: per sector, alternating fix and skip runs.
    std::vector<uint8_t> block, starts, states;
    uint32_t prev = 0;
    plan.candidates = plan.fixes = 0;
    for (uint32_t s = 0; s <= sectors; ++s) {
      const uint32_t here = static_cast<uint32_t>(block.size());
      put_u16esc(starts, here - prev);
      prev = here;
      if (s == sectors || steps.decisions()[s].empty()) {
        put_sesc(states, 0);
        continue;
      }
      const std::vector<bool>& d = steps.decisions()[s];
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
        plan.candidates += static_cast<uint32_t>(j - i);
        plan.fixes += d[i] ? static_cast<uint32_t>(j - i) : 0;
        i = j;
      }
    }
    std::vector<uint8_t> t1, t2, t3;
    const std::vector<FixupEntry>& en = new_lay.kinds;
    put_u16esc(t1, static_cast<uint32_t>(en.size()));
    for (size_t i = 0; i < en.size(); ++i) {
      put_esc(t1, en[i].start - (i ? en[i - 1].start : 0));
      t2.push_back(en[i].kind);
    }
    t3 = starts;
    t3.insert(t3.end(), states.begin(), states.end());
    put_esc(t3, static_cast<uint32_t>(block.size()));
    t3.insert(t3.end(), block.begin(), block.end());

    // List 1 (two-level, one group at base 0) and list 2 (flat).
    std::vector<uint8_t>& h = plan.head;
    h.clear();
    const std::vector<CodeRegion>& src = old_lay.by_address;
    const std::vector<CodeRegion>& dst = new_lay.by_offset;
    if (src.size() > 0xFFFE || dst.size() > 255) return "too many address regions";
    if (src.empty()) {
      h.insert(h.end(), {0, 0, 0});
    } else {
      put_u16(h, 1);
      put_esc(h, static_cast<uint32_t>(src.size()));
      h.push_back(1);
      put_u32(h, 0);
      uint32_t end = 0;
      for (const CodeRegion& r : src) {
        put_esc(h, r.start - end);
        put_esc(h, r.end - r.start);
        put_u32(h, r.value);
        end = r.end;
      }
    }
    h.push_back(static_cast<uint8_t>(src.empty() ? 0 : dst.size()));
    if (!src.empty())
      for (const CodeRegion& r : dst) {
        put_u32(h, r.start);
        put_u32(h, r.end);
        put_u32(h, r.value);
      }
    put_u32(h, static_cast<uint32_t>(t1.size()));
    put_u32(h, static_cast<uint32_t>(t2.size()));
    put_u32(h, static_cast<uint32_t>(t3.size()));
    h.insert(h.end(), t1.begin(), t1.end());
    h.insert(h.end(), t2.begin(), t2.end());
    h.insert(h.end(), t3.begin(), t3.end());
    plan.tables_size = static_cast<uint32_t>(t1.size() + t2.size() + t3.size());
    return "";
  }
}

}  // namespace delta_builder
