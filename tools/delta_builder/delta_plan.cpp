// Update order and RAM-slot plan of one section.
//
// A new sector that reuses bytes of an old sector rewritten at the same or an
// earlier order position needs those bytes kept: the slot period that holds
// them is filled from the intact old image at its first position, which must
// not come after the writer, and lasts until the reader is rebuilt. All kept
// data go to one data slot whose periods are the longest stretches of order
// positions that no kept run crosses; reuse that would overfill a period is
// turned into literals.
#include <algorithm>
#include <map>

#include "tools/delta_builder/delta_internal.h"

namespace delta_builder {
namespace {

constexpr uint32_t NOT_WRITTEN = 0xFFFFFFFFu;

// Reused bytes of new sector t that come from old sector s, in new order.
struct Chunk {
  uint32_t t, s, n;
  bool carried;
};

std::vector<Chunk> walk_chunks(const std::vector<Piece>& pieces, uint32_t sector_size) {
  std::vector<Chunk> chunks;
  for (const Piece& p : pieces) {
    uint32_t pos = 0;
    while (pos < p.len) {
      uint32_t nq = p.new_off + pos, no = p.old_off + pos;
      uint32_t t = nq / sector_size, s = no / sector_size;
      uint32_t step = std::min({p.len - pos, (t + 1) * sector_size - nq, (s + 1) * sector_size - no});
      if (!chunks.empty() && chunks.back().t == t && chunks.back().s == s && chunks.back().carried == p.carried)
        chunks.back().n += step;
      else
        chunks.push_back({t, s, step, p.carried});
      pos += step;
    }
  }
  return chunks;
}

bool sector_unchanged(const SectionImages& img, uint32_t sector_size, uint32_t s) {
  uint64_t start = static_cast<uint64_t>(s) * sector_size;
  if (start >= img.old_len || start >= img.new_len) return false;
  uint32_t lo = std::min<uint32_t>(sector_size, img.old_len - static_cast<uint32_t>(start));
  uint32_t ln = std::min<uint32_t>(sector_size, img.new_len - static_cast<uint32_t>(start));
  // A sector with dropped excluded old bytes is rewritten: those bytes may
  // differ on the device, and the new image must come out exact.
  for (uint32_t i = 0; i < lo; ++i)
    if (img.old_dropped[start + i]) return false;
  return lo == ln && std::equal(img.old_data + start, img.old_data + start + lo, img.new_data + start);
}

// Greedy order: next the sector whose old bytes the remaining sectors need
// least (nothing, when the dependencies allow it).
std::vector<uint16_t> choose_order(const std::vector<uint32_t>& changed, const std::vector<Chunk>& chunks,
                                   uint32_t new_sectors) {
  std::vector<bool> is_changed(new_sectors, false);
  for (uint32_t s : changed) is_changed[s] = true;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> readers_of(new_sectors);  // s -> (t, n)
  std::vector<uint64_t> cost(new_sectors, 0);
  for (const Chunk& c : chunks) {
    if (c.t == c.s || c.s >= new_sectors || !is_changed[c.s] || !is_changed[c.t]) continue;
    readers_of[c.t].push_back({c.s, c.n});  // indexed by reader: whose cost falls when t is written
    cost[c.s] += c.n;
  }
  std::vector<bool> done(new_sectors, false);
  std::vector<uint16_t> order;
  for (size_t k = 0; k < changed.size(); ++k) {
    uint32_t best = NOT_WRITTEN;
    for (uint32_t s : changed)
      if (!done[s] && (best == NOT_WRITTEN || cost[s] < cost[best])) best = s;
    done[best] = true;
    order.push_back(static_cast<uint16_t>(best));
    for (auto [s, n] : readers_of[best]) cost[s] -= n;
  }
  return order;
}

struct Item {
  uint32_t w, p, n, t, s;
  bool carried;
};

std::vector<Item> kept_items(const std::vector<Chunk>& chunks, const std::vector<uint32_t>& pos_of, uint32_t k) {
  std::vector<Item> items;
  for (const Chunk& c : chunks) {
    uint32_t p = c.t < pos_of.size() ? pos_of[c.t] : NOT_WRITTEN;
    uint32_t w = c.s < pos_of.size() ? pos_of[c.s] : NOT_WRITTEN;
    if (p >= k || w > p) continue;
    items.push_back({w, p, c.n, c.t, c.s, c.carried});
  }
  return items;
}

// Among the items that pass the filter, the one that spans most positions
// (then the largest), or null.
template <typename Filter>
const Item* longest(const std::vector<Item>& items, Filter take) {
  const Item* best = nullptr;
  for (const Item& it : items) {
    if (it.carried || !take(it)) continue;
    if (!best || it.p - it.w > best->p - best->w || (it.p - it.w == best->p - best->w && it.n > best->n)) best = &it;
  }
  return best;
}

// Turns the reuse of the victim's old sector by its new sector into literals.
void give_up(const Item* victim, const std::vector<Item>& items, std::vector<Piece>& pieces, uint32_t sector_size,
             SectionPlan& plan) {
  uint32_t t = victim->t, s = victim->s;
  for (const Item& it : items)
    if (it.t == t && it.s == s) plan.literalized_bytes += it.n;
  cut_reuse(pieces, sector_size, t, s);
}

// Stretches [start, end) of order positions that no kept run crosses.
std::vector<std::pair<uint32_t, uint32_t>> segments(const std::vector<Item>& items, uint32_t k) {
  std::vector<int> blocked(k + 1, 0);
  for (const Item& it : items)
    if (it.w < it.p) {
      blocked[it.w + 1] += 1;
      blocked[it.p + 1] -= 1;
    }
  std::vector<std::pair<uint32_t, uint32_t>> segs;
  int depth = 0;
  uint32_t start = 0;
  for (uint32_t b = 1; b < k; ++b) {
    depth += blocked[b];
    if (depth == 0) {
      segs.push_back({start, b});
      start = b;
    }
  }
  if (k > 0) segs.push_back({start, k});
  return segs;
}

}  // namespace

std::string plan_section(const SectionImages& img, std::vector<Piece>& pieces, uint32_t sector_size,
                         uint32_t num_slots, uint32_t data_slot, uint32_t ifs_budget, SectionPlan& plan) {
  plan = SectionPlan{};
  plan.new_sectors = (img.new_len + sector_size - 1) / sector_size;
  plan.old_sectors = (img.old_len + sector_size - 1) / sector_size;
  if (std::max(plan.new_sectors, plan.old_sectors) >= 0xFFFF) return "too many sectors for 16-bit sector numbers";
  if (num_slots == 0) return "no buffers";
  bool have_data_slot = num_slots >= 2;
  if (!ifs_budget && have_data_slot && data_slot >= num_slots - 1) return "the data slot must not be the last buffer";

  std::vector<uint32_t> changed;
  for (uint32_t s = 0; s < plan.new_sectors; ++s)
    if (!sector_unchanged(img, sector_size, s)) changed.push_back(s);
  plan.order = choose_order(changed, walk_chunks(pieces, sector_size), plan.new_sectors);
  const uint32_t k = static_cast<uint32_t>(plan.order.size());
  // The resume point comes from the signatures alone. A rewritten sector
  // that holds excluded bytes must differ from its old version in a byte
  // that both signatures cover, or on some device it would read as old and
  // new at once.
  for (uint16_t s : plan.order) {
    uint32_t a = s * sector_size, n = std::min(sector_size, img.new_len - a);
    uint32_t on = a < img.old_len ? std::min(sector_size, img.old_len - a) : 0;
    bool excluded = false, differs = false;
    for (uint32_t i = a; i < a + std::max(n, on); ++i) {
      bool ox = i < img.old_len && img.old_excluded[i], nx = i < img.new_len && img.new_excluded[i];
      excluded = excluded || ox || nx;
      differs = differs || (i < a + n && i < a + on && !ox && !nx && img.old_data[i] != img.new_data[i]);
    }
    if (excluded && !differs) return "sector " + std::to_string(s) + " changes only inside excluded ranges";
  }
  std::vector<uint32_t> pos_of(std::max(plan.new_sectors, plan.old_sectors), NOT_WRITTEN);
  for (uint32_t i = 0; i < k; ++i) pos_of[plan.order[i]] = i;

  // Give up reuse until every period fits one sector: the run that spans most
  // positions first, since it blocks the most period boundaries.
  std::vector<std::pair<uint32_t, uint32_t>> segs;
  std::vector<Item> items;
  for (;;) {
    items = kept_items(walk_chunks(pieces, sector_size), pos_of, k);
    if (ifs_budget) {
      // The XOR backup: the engine packs the kept runs by lifetime, but
      // however it cuts and places them they never reach past their sum.
      uint64_t total = 0;
      for (const Item& it : items) total += it.n;
      if (total <= ifs_budget) {
        plan.kept_bytes = plan.max_slot_fill = static_cast<uint32_t>(total);
        return "";
      }
      const Item* victim = longest(items, [](const Item&) { return true; });
      if (!victim) return "the carried excluded ranges need more backup than the buffers hold";
      give_up(victim, items, pieces, sector_size, plan);
      continue;
    }
    segs = segments(items, k);
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> load;  // segment -> bytes
    auto segment_of = [&](const Item& it) {
      return *std::prev(std::upper_bound(segs.begin(), segs.end(), std::make_pair(it.p, 0xFFFFFFFFu)));
    };
    for (const Item& it : items) load[segment_of(it)] += it.n;
    auto over = [&](const Item& it) { return !have_data_slot || load[segment_of(it)] > sector_size; };
    const Item* victim = longest(items, over);
    if (!victim) {
      if (std::any_of(items.begin(), items.end(), over))
        return "the carried excluded ranges need more backup than one slot holds";
      break;
    }
    give_up(victim, items, pieces, sector_size, plan);
  }

  plan.slots.assign(num_slots, {});
  for (uint32_t b = 0; b < num_slots; ++b) {
    if (have_data_slot && b == data_slot) {
      for (auto [a, e] : segs) plan.slots[b].push_back({a, e - a, false, 0});
      if (segs.empty()) plan.slots[b].push_back({0, 0, false, 0});  // K = 0: one empty period
      for (const Item& it : items)
        for (SlotPeriod& per : plan.slots[b])
          if (it.p >= per.from && it.p < per.from + per.len) per.holds_data = true;
    } else {
      plan.slots[b].push_back({0, k, false, 0});
    }
  }
  for (const Item& it : items) plan.kept_bytes += it.n;
  return simulate_slots(pieces, sector_size, plan, true);
}

namespace {

// One period as the image core reads it from the slot list.
struct SimPeriod {
  uint32_t from, pos, span, room;
};

std::vector<SimPeriod> sim_periods(const std::vector<SlotPeriod>& list, bool last, uint32_t sector_size,
                                   bool unlimited_data) {
  std::vector<SimPeriod> out;
  for (const SlotPeriod& p : list) {
    if (last)
      out.push_back({p.from, 0xFFFF, 0, 0});
    else if (p.len < 2)
      out.push_back({p.from, p.from, 0, sector_size});
    else if (p.holds_data)
      out.push_back({p.from, p.from + p.len - 1, 0, unlimited_data ? 0xFFFFFFFFu : p.used});
    else
      out.push_back({p.from, p.from + p.len, p.len, 0});
  }
  return out;
}

}  // namespace

std::string simulate_slots(const std::vector<Piece>& pieces, uint32_t sector_size, SectionPlan& plan, bool set_used) {
  const uint32_t k = static_cast<uint32_t>(plan.order.size());
  const uint32_t nslots = static_cast<uint32_t>(plan.slots.size());
  std::vector<uint32_t> pos_of(std::max(plan.new_sectors, plan.old_sectors), NOT_WRITTEN);
  for (uint32_t i = 0; i < k; ++i) pos_of[plan.order[i]] = i;
  std::vector<Chunk> chunks = walk_chunks(pieces, sector_size);
  std::vector<std::vector<Chunk>> by_sector(plan.new_sectors);
  for (const Chunk& c : chunks) by_sector[c.t].push_back(c);

  // mode 0: as the format describes (room only when the distance equals the
  // span and the reader is the period's last); mode 1: room in every case.
  // With set_used, a first unlimited pass measures each period's use.
  std::vector<std::vector<uint32_t>> placed_in;  // per mode: slot of every kept run
  for (int mode = set_used ? -1 : 0; mode <= 1; ++mode) {
    std::vector<std::vector<SimPeriod>> per(nslots);
    for (uint32_t b = 0; b < nslots; ++b) per[b] = sim_periods(plan.slots[b], b == nslots - 1, sector_size, mode < 0);
    std::vector<size_t> cursor(nslots, 0);
    std::vector<uint32_t> fill(nslots, 0);
    std::vector<uint32_t> slots_used;
    uint32_t max_fill = 0;
    for (uint32_t p = 0; p < k; ++p) {
      for (const Chunk& c : by_sector[plan.order[p]]) {
        uint32_t w = c.s < pos_of.size() ? pos_of[c.s] : NOT_WRITTEN;
        if (w > p) continue;
        bool done = false;
        for (uint32_t b = 0; b < nslots && !done; ++b) {
          while (cursor[b] + 1 < per[b].size() && per[b][cursor[b] + 1].from <= p) {
            ++cursor[b];
            fill[b] = 0;
          }
          SimPeriod& sp = per[b][cursor[b]];
          if (w < sp.from) continue;
          uint32_t d = p - w;
          if (!(d > sp.span || (d == sp.span && p <= sp.pos))) continue;
          bool limited = mode == 1 || (d == sp.span && p == sp.pos);
          if (limited) {
            if (sp.room == 0) continue;
            if (sp.room < c.n)
              return "kept run of sector " + std::to_string(c.t) + " split over slots";
            sp.room -= c.n;
          }
          if (b == nslots - 1) return "kept run reaches the last buffer";
          fill[b] += c.n;
          if (fill[b] > sector_size) return "slot " + std::to_string(b) + " overfilled";
          max_fill = std::max(max_fill, fill[b]);
          if (mode < 0) plan.slots[b][cursor[b]].used = fill[b];
          slots_used.push_back(b);
          done = true;
        }
        if (!done) return "no slot takes the kept run of sector " + std::to_string(c.t);
      }
    }
    if (mode >= 0) placed_in.push_back(slots_used);
    plan.max_slot_fill = max_fill;
  }
  if (placed_in[0] != placed_in[1]) return "slot assignment depends on the room rule";
  return "";
}

}  // namespace delta_builder
