// Slot plan of a compressed section: planning, encoding and the image core's
// slot assignment.
#include "tools/delta_builder/comp_slots.h"

#include <algorithm>
#include <map>
#include <set>

#include "tools/delta_builder/delta_internal.h"

namespace {

using Pair = std::pair<uint32_t, uint32_t>;  // writer, reader

struct Interval {
  uint32_t from, end, w;
};

// Whole-sector records over [0, K): each interval [w, last reader + 1) of
// its writer w, pos = the last reader (the image core counts the copied
// sector as read up to pos), span = pos - w; between them records that take
// nothing (pos = from + len, span = len). Without intervals one record that
// takes nothing (a one-position list copies writer 0 whole, which is all it
// could be asked to keep).
CompSlotRecord whole_record(const Interval& iv) {
  const uint32_t len = iv.end - iv.from;
  return len >= 2 ? CompSlotRecord{iv.from, iv.end - 1, iv.end - 1 - iv.w, 0, true}
                  : CompSlotRecord{iv.from, iv.from, 0, 0, true};
}

CompSlotRecord empty_record(uint32_t from, uint32_t end) {
  const uint32_t len = end - from;
  return len >= 2 ? CompSlotRecord{from, from + len, len, 0, false} : CompSlotRecord{from, from, 0, 0, false};
}

std::vector<CompSlotRecord> whole_list(std::vector<Interval> ivs, uint32_t K) {
  std::vector<CompSlotRecord> out;
  if (ivs.empty()) {
    if (K == 1) out.push_back({0, 0, 0, 0, true});
    else out.push_back({0, K, K, 0, false});
    return out;
  }
  std::sort(ivs.begin(), ivs.end(), [](const Interval& a, const Interval& b) { return a.from < b.from; });
  uint32_t at = 0;
  for (const Interval& iv : ivs) {
    if (iv.from > at) out.push_back(empty_record(at, iv.from));
    out.push_back(whole_record(iv));
    at = iv.end;
  }
  if (at < K) out.push_back(empty_record(at, K));
  return out;
}

}  // namespace

std::string comp_plan_slots(uint32_t K, uint32_t num_buffers, uint32_t sector_size,
                            const std::vector<CompKeptRun>& runs, const std::vector<Pair>& state_spans,
                            CompSlotPlan* plan, std::vector<Pair>* dropped, bool whole_only, bool cut_anywhere) {
  plan->lists.assign(num_buffers, {});
  dropped->clear();
  if (num_buffers == 0) return "no backup buffers";
  const uint32_t S = sector_size;
  std::map<Pair, uint64_t> pairs;
  for (const CompKeptRun& r : runs) {
    if (r.w > r.p || r.p >= K) return "a kept run outside its writer and reader";
    pairs[{r.w, r.p}] += r.n;
  }
  // Buffers for kept data (whole-sector ones, then the data buffer), then
  // the state buffers: two from four buffers on, else the last alone.
  const uint32_t D = num_buffers - (num_buffers >= 4 ? 2 : 1);
  if (D == 0) {
    for (const auto& [wp, n] : pairs) dropped->push_back(wp);
    pairs.clear();
  }
  std::map<uint32_t, uint64_t> total;
  std::map<uint32_t, uint32_t> last_reader;
  for (const auto& [wp, n] : pairs) {
    total[wp.first] += n;
    last_reader[wp.first] = std::max(last_reader[wp.first], wp.second);
  }
  std::vector<std::pair<uint64_t, uint32_t>> by_weight;
  for (const auto& [w, n] : total) by_weight.push_back({n, w});
  std::sort(by_weight.begin(), by_weight.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });

  // Whole-sector periods: writers with a quarter sector or more of kept data
  // in the buffers before the data buffer, writers beyond one sector also in
  // the data buffer itself.
  std::vector<std::vector<Interval>> whole(D);
  std::set<uint32_t> taken;
  // Buffer by buffer, the set of periods [w, e) (w a writer not yet taken,
  // e its last reader + 1; in the last of these buffers, or in any with
  // cut_anywhere, e may be less, its readers from e on given up) that keeps the most bytes without
  // overlapping: weighted interval scheduling over the order positions.
  std::map<uint32_t, uint32_t> cut_end;  // writer -> first reader given up
  for (uint32_t b = 0; b < D; ++b) {
    const bool data_buffer = b + 1 == D;
    std::vector<uint64_t> best(K + 1, 0);
    std::vector<uint32_t> choice(K + 1, 0);  // 0: no period at i, else its end
    for (uint32_t i = K; i-- > 0;) {
      best[i] = best[i + 1];
      if (taken.count(i) || !last_reader.count(i)) continue;
      uint64_t kept_before = 0;
      auto it = pairs.lower_bound({i, 0});
      for (uint32_t e = i + 1; e <= last_reader[i] + 1; ++e) {
        for (; it != pairs.end() && it->first.first == i && it->first.second < e; ++it) kept_before += it->second;
        // Shorter periods only in the last buffer that takes whole sectors:
        // before it, a writer that does not fit whole moves on.
        if (!data_buffer && !cut_anywhere && e <= last_reader[i]) continue;
        const bool fits = whole_only || (data_buffer ? kept_before > S : kept_before >= S / 4);
        if (fits && kept_before + best[e] > best[i]) {
          best[i] = kept_before + best[e];
          choice[i] = e;
        }
      }
    }
    for (uint32_t i = 0; i < K;) {
      if (choice[i] == 0) {
        ++i;
        continue;
      }
      whole[b].push_back({i, choice[i], i});
      taken.insert(i);
      cut_end[i] = choice[i];
      i = choice[i];
    }
  }
  for (const auto& [wp, n] : pairs) {
    const auto c = cut_end.find(wp.first);
    if (c != cut_end.end() && wp.second >= c->second) dropped->push_back(wp);
  }

  // The data buffer: the other runs, in the gaps between its whole-sector
  // periods, cut into stretches that no run crosses, each at most a sector.
  std::vector<CompSlotRecord> data_list;
  if (whole_only) {
    for (const auto& [wp, n] : pairs)
      if (!taken.count(wp.first)) dropped->push_back(wp);
  } else if (D > 0) {
    std::vector<Interval>& mine = whole[D - 1];
    std::sort(mine.begin(), mine.end(), [](const Interval& a, const Interval& b) { return a.from < b.from; });
    std::vector<Pair> gaps;
    uint32_t at = 0;
    for (const Interval& iv : mine) {
      if (iv.from > at) gaps.push_back({at, iv.from});
      at = iv.end;
    }
    if (at < K || K == 0) gaps.push_back({at, K});
    std::map<Pair, uint64_t> rest;
    for (const auto& [wp, n] : pairs) {
      if (taken.count(wp.first)) continue;
      const auto g = std::find_if(gaps.begin(), gaps.end(),
                                  [&](const Pair& x) { return wp.first >= x.first && wp.first < x.second; });
      if (g == gaps.end() || wp.second >= g->second) dropped->push_back(wp);
      else rest[wp] = n;
    }
    std::vector<CompSlotRecord> segs;  // data periods, used = load
    for (;;) {
      segs.clear();
      std::vector<int> blocked(K + 2, 0);
      for (const auto& [wp, n] : rest)
        if (wp.first < wp.second) {
          blocked[wp.first + 1] += 1;
          blocked[wp.second + 1] -= 1;
        }
      std::vector<uint32_t> cut_at;
      int depth = 0;
      for (uint32_t b = 1; b < K; ++b) {
        depth += blocked[b];
        if (depth == 0) cut_at.push_back(b);
      }
      for (const Pair& g : gaps) {
        uint32_t start = g.first;
        for (uint32_t c : cut_at)
          if (c > g.first && c < g.second) {
            segs.push_back({start, c, 0, 0, false});
            start = c;
          }
        segs.push_back({start, g.second, 0, 0, false});
      }
      // pos holds the end for now; used the load.
      std::vector<uint64_t> load(segs.size(), 0);
      const auto seg_of = [&](uint32_t p) {
        for (size_t i = 0; i < segs.size(); ++i)
          if (p >= segs[i].from && p < segs[i].pos) return i;
        return segs.size();
      };
      for (const auto& [wp, n] : rest) load[seg_of(wp.second)] += n;
      const Pair* victim = nullptr;
      uint64_t vn = 0;
      for (const auto& [wp, n] : rest) {
        if (load[seg_of(wp.second)] <= S) continue;
        const uint32_t span = wp.second - wp.first;
        if (!victim || span > victim->second - victim->first || (span == victim->second - victim->first && n > vn)) {
          victim = &wp;
          vn = n;
        }
      }
      if (!victim) {
        for (size_t i = 0; i < segs.size(); ++i) segs[i].used = static_cast<uint32_t>(load[i]);
        break;
      }
      dropped->push_back(*victim);
      rest.erase(*victim);
    }
    for (CompSlotRecord& r : segs) {
      const uint32_t len = r.pos - r.from;
      if (len >= 2) r.pos = r.from + len - 1;
      else {
        r.pos = r.from;
        r.used = S;
      }
      r.span = 0;
      data_list.push_back(r);
    }
    for (const Interval& iv : mine) data_list.push_back(whole_record(iv));
    std::sort(data_list.begin(), data_list.end(),
              [](const CompSlotRecord& a, const CompSlotRecord& b) { return a.from < b.from; });
  }
  for (uint32_t b = 0; b + 1 < D || (whole_only && b < D); ++b) plan->lists[b] = whole_list(whole[b], K);
  if (D > 0 && !whole_only) plan->lists[D - 1] = data_list;

  // State buffers: one period per stretch of positions through which a
  // state must stay, spread over the state buffers so that each period
  // holds one state where it can; what finds no free buffer is merged into
  // the last buffer's periods. Periods of two positions or more carry state
  // areas in any buffer, one-position periods only in the last.
  std::vector<Pair> spans = state_spans;
  std::sort(spans.begin(), spans.end());
  const uint32_t first_state = D;
  std::vector<std::vector<Pair>> per(num_buffers - first_state);
  for (const Pair& sp : spans) {
    if (sp.first >= K || sp.second <= sp.first) return "a state span outside the order";
    const Pair e = {sp.first, std::min(sp.second, K)};
    bool placed = false;
    for (size_t i = 0; i + 1 < per.size() && !placed; ++i)
      if (e.second - e.first >= 2 && (per[i].empty() || per[i].back().second <= e.first)) {
        per[i].push_back(e);
        placed = true;
      }
    if (placed) continue;
    std::vector<Pair>& l = per.back();
    if (!l.empty() && l.back().second > e.first) l.back().second = std::max(l.back().second, e.second);
    else l.push_back(e);
  }
  for (size_t i = 0; i < per.size(); ++i) {
    const bool last_buffer = i + 1 == per.size();
    std::vector<CompSlotRecord>& list = plan->lists[first_state + i];
    const auto add = [&](uint32_t from, uint32_t end) {
      if (last_buffer || end - from >= 2) list.push_back({from, 0xFFFF, 0, 0, false});
      else list.push_back({from, from, 0, S, false});
    };
    uint32_t at = 0;
    for (const Pair& e : per[i]) {
      if (e.first > at) add(at, e.first);
      add(e.first, e.second);
      at = e.second;
    }
    if (at < K || list.empty()) add(at, K);
  }
  comp_encode_slots(K, S, plan);
  return "";
}

void comp_encode_slots(uint32_t K, uint32_t sector_size, CompSlotPlan* plan) {
  using delta_builder::put_esc;
  using delta_builder::put_u16;
  plan->bytes.clear();
  plan->records = 0;
  const size_t nb = plan->lists.size();
  for (size_t b = 0; b < nb; ++b) {
    const std::vector<CompSlotRecord>& list = plan->lists[b];
    for (size_t j = 1; j < list.size(); ++j) put_esc(plan->bytes, list[j].from - list[j - 1].from);
    put_esc(plan->bytes, K - list.back().from);
    std::vector<uint32_t> whole;
    for (size_t j = 0; j < list.size(); ++j) {
      const CompSlotRecord& r = list[j];
      const uint32_t len = (j + 1 < list.size() ? list[j + 1].from : K) - r.from;
      if (r.whole) whole.push_back(static_cast<uint32_t>(j));
      if (b + 1 == nb || len < 2) continue;
      if (r.pos == 0xFFFF) {
        put_esc(plan->bytes, 0);  // a state record
        continue;
      }
      put_esc(plan->bytes, r.whole ? 1 : r.used + 1);
      put_esc(plan->bytes, r.span * len + (r.pos - r.from - r.span));
    }
    uint32_t prev = 0;
    for (uint32_t u : whole) {
      put_u16(plan->bytes, static_cast<uint16_t>(u - prev));
      prev = u;
    }
    put_u16(plan->bytes, static_cast<uint16_t>(0xFFFFu - prev));
    plan->records += static_cast<uint32_t>(list.size()) + 1;
  }
  (void)sector_size;
}

std::string comp_assign_slots(uint32_t K, uint32_t sector_size, const std::vector<std::vector<CompSlotRecord>>& lists,
                              std::vector<CompKeptRun> runs, std::vector<uint32_t>* whole_writers) {
  const size_t nb = lists.size();
  if (nb == 0) return "no backup buffers";
  std::stable_sort(runs.begin(), runs.end(), [](const CompKeptRun& a, const CompKeptRun& b) { return a.p < b.p; });
  std::vector<size_t> cursor(nb, 0);
  std::vector<uint64_t> fill(nb, 0);
  std::vector<std::vector<uint64_t>> room(nb);
  for (size_t b = 0; b < nb; ++b)
    for (const CompSlotRecord& r : lists[b]) room[b].push_back(r.used);
  std::set<uint32_t> whole;
  for (const CompKeptRun& run : runs) {
    if (run.w > run.p || run.p >= K) continue;
    uint64_t left = run.n;
    for (size_t b = 0; b < nb && left > 0; ++b) {
      while (cursor[b] + 1 < lists[b].size() && lists[b][cursor[b] + 1].from <= run.p) {
        ++cursor[b];
        fill[b] = 0;
      }
      const CompSlotRecord& r = lists[b][cursor[b]];
      if (run.w < r.from) continue;
      if (r.whole && r.pos - r.span == run.w) {
        if (b + 1 == nb) return "a whole-sector period in the last buffer";
        whole.insert(run.w);
        left = 0;
        break;
      }
      const uint32_t d = run.p - run.w;
      if (!(d > r.span || (d == r.span && run.p <= r.pos))) continue;
      if (b + 1 == nb || r.pos == 0xFFFF)
        return "a kept run of position " + std::to_string(run.p) + " reaches a state record";
      if (r.whole) return "a whole-sector period takes another writer's run";
      uint64_t& rm = room[b][cursor[b]];
      const uint64_t placed = std::min(left, rm);
      const bool limited = d == r.span && run.p == r.pos;
      if (!limited && placed < left) return "slot " + std::to_string(b) + " has no room left for a run it must take";
      if (placed == 0) continue;
      rm -= placed;
      fill[b] += placed;
      if (fill[b] > sector_size) return "slot " + std::to_string(b) + " holds more than a sector";
      left -= placed;
    }
    if (left > 0) return "no slot takes the kept run of position " + std::to_string(run.p);
  }
  if (whole_writers) whole_writers->assign(whole.begin(), whole.end());
  return "";
}

std::vector<uint32_t> comp_states_left_out(uint32_t K, uint32_t room, const std::vector<std::vector<CompSlotRecord>>& lists,
                                           const std::vector<uint16_t>& order, const std::vector<uint32_t>& state_size) {
  const uint32_t count = static_cast<uint32_t>(state_size.size());
  std::vector<uint32_t> pos_of(std::max<size_t>(count, 1), 0xFFFFFFFFu);
  for (uint32_t i = 0; i < order.size() && i < K; ++i)
    if (order[i] < count) pos_of[order[i]] = i;
  // A whole-sector record keeps its writer's old sector counted as read up
  // to its pos.
  for (const std::vector<CompSlotRecord>& list : lists)
    for (const CompSlotRecord& r : list)
      if (r.whole && r.pos >= r.span && r.pos - r.span < order.size()) {
        const uint32_t t = order[r.pos - r.span];
        if (t < count && pos_of[t] != 0xFFFFFFFFu) pos_of[t] = std::max(pos_of[t], r.pos);
      }
  std::vector<bool> owed(count);
  for (uint32_t t = 0; t < count; ++t) owed[t] = state_size[t] > 0;
  for (uint32_t k = 0; k < K; ++k)
    for (const std::vector<CompSlotRecord>& list : lists)
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].from != k || list[i].pos != 0xFFFF) continue;
        const uint32_t next = i + 1 < list.size() ? list[i + 1].from : K;
        uint64_t left = room > list[i].used ? room - list[i].used : 0;
        for (uint32_t j = k; j < next && j < order.size(); ++j) {
          const uint32_t t = order[j] + 1u;
          if (t >= count || !owed[t]) continue;
          const uint32_t r = pos_of[t];
          if (j > r || !(r < next || next == K)) continue;
          const uint64_t size = 2 + uint64_t{state_size[t]};
          if (size < left) {
            left -= size;
            owed[t] = false;
          }
        }
      }
  std::vector<uint32_t> out;
  for (uint32_t t = 0; t < count; ++t)
    if (owed[t]) out.push_back(t);
  return out;
}
