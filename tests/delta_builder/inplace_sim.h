// A small model of the in-place update with RAM slots, over a decoded delta
// section (tests only). It follows the order of writes of the format: at each
// order position the slot periods that start there are filled from flash and
// written to their backup buffers, then the sector is rebuilt from flash and
// slots and written. Power cuts stop a run at a chosen flash write; the scout
// then finds the resume point from the sector signatures alone.
#pragma once
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/delta_builder/delta_decoder.h"

enum class CutMode { NOT_DONE, DONE, TORN, ERASED };

class InplaceSim {
 public:
  InplaceSim(const DecodedSection& sec, const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image)
      : sec_(sec), old_(old_image), new_(new_image) {
    S_ = sec.words[14];
    N_ = (sec.new_size + S_ - 1) / S_;
    O_ = (sec.old_size + S_ - 1) / S_;
    K_ = static_cast<uint32_t>(sec.order.size());
    nslots_ = static_cast<uint32_t>(sec.slot_lists.size());
    uint32_t sectors = std::max(N_, O_);
    flash_.assign(static_cast<size_t>(sectors) * S_, 0xFF);
    std::copy(old_.begin(), old_.end(), flash_.begin());
    backup_.assign(static_cast<size_t>(nslots_) * S_, 0xFF);
    pos_of_.assign(sectors, 0xFFFFFFFFu);
    full_order_.assign(sec.order.begin(), sec.order.end());
    for (uint32_t i = 0; i < K_; ++i) pos_of_[sec.order[i]] = i;
    for (uint32_t s = 0; s < N_; ++s)
      if (pos_of_[s] == 0xFFFFFFFFu) full_order_.push_back(s);
    build_records();
  }

  // Runs the scout and the update; stops after flash write number cut_at
  // (counted from 0 over the whole life of the model) in the given mode.
  // Returns false when the run was cut.
  bool run(uint64_t cut_at = ~0ull, CutMode mode = CutMode::DONE) {
    cut_at_ = cut_at;
    mode_ = mode;
    int64_t r = scout();
    if (r < 0) throw std::runtime_error("scout failed: source neither old nor new");
    try {
      update(static_cast<uint32_t>(r));
    } catch (const Cut&) {
      return false;
    }
    return true;
  }

  uint64_t writes() const { return writes_; }
  std::vector<uint8_t> image() const { return std::vector<uint8_t>(flash_.begin(), flash_.begin() + sec_.new_size); }

 private:
  struct Cut {};
  struct Record {
    uint32_t new_off, old_off, len;
    int32_t slot;  // -1: read from flash
    uint32_t keep;  // offset in the slot
  };

  // CRC-32 of the sector bytes at [a, a + n) that no excluded range covers
  // (side 0: old offsets, 1: new offsets).
  uint32_t sig_of(uint32_t a, uint32_t n, int side) const {
    uint32_t crc = 0;
    for (uint32_t i = a; i < a + n; ++i) {
      bool skip = false;
      for (size_t r = 0; r + 2 < sec_.excluded.size(); r += 3) {
        uint32_t at = sec_.excluded[r + side];
        if (at != 0xFFFFFFFFu && i >= at && i - at < sec_.excluded[r + 2]) skip = true;
      }
      if (!skip) crc = static_cast<uint32_t>(crc32(crc, &flash_[i], 1));
    }
    return crc;
  }

  // Dependency records: per order position, the reused stretches of its
  // sector split per old sector, each kept in a slot when its writer comes
  // at or before it.
  void build_records() {
    std::vector<size_t> cursor(nslots_, 0);
    std::vector<uint32_t> fill(nslots_, 0);
    std::vector<std::vector<uint32_t>> room(nslots_);
    for (uint32_t b = 0; b < nslots_; ++b)
      for (const auto& rec : sec_.slot_lists[b]) room[b].push_back(rec.used);
    records_.assign(N_, {});
    for (uint32_t p = 0; p < N_; ++p) {
      uint32_t t = full_order_[p];
      for (const DecodedPiece& pc : sec_.pieces) {
        uint32_t a = std::max(pc.new_offset, t * S_), e = std::min(pc.new_offset + pc.length, (t + 1) * S_);
        while (a < e) {
          uint32_t o = pc.old_offset + (a - pc.new_offset);
          uint32_t s = o / S_;
          uint32_t n = std::min(e - a, (s + 1) * S_ - o);
          uint32_t w = s < pos_of_.size() ? pos_of_[s] : 0xFFFFFFFFu;
          Record r{a, o, n, -1, 0};
          if (p < K_ && w <= p) assign(r, p, w, cursor, fill, room);
          records_[p].push_back(r);
          a += n;
        }
      }
    }
  }

  void assign(Record& r, uint32_t p, uint32_t w, std::vector<size_t>& cursor, std::vector<uint32_t>& fill,
              std::vector<std::vector<uint32_t>>& room) {
    for (uint32_t b = 0; b < nslots_; ++b) {
      const auto& list = sec_.slot_lists[b];
      while (cursor[b] + 2 < list.size() && list[cursor[b] + 1].from <= p) {
        ++cursor[b];
        fill[b] = 0;
      }
      const DecodedSlotRecord& per = list[cursor[b]];
      if (w < per.from) continue;
      uint32_t d = p - w;
      if (!(d > per.span || (d == per.span && p <= per.pos))) continue;
      if (d == per.span && p == per.pos) {
        uint32_t& rm = room[b][cursor[b]];
        if (rm == 0) continue;
        if (rm < r.len) throw std::runtime_error("kept run split");
        rm -= r.len;
      }
      if (fill[b] + r.len > S_) throw std::runtime_error("slot " + std::to_string(b) + " overflows");
      r.slot = static_cast<int32_t>(b);
      r.keep = fill[b];
      fill[b] += r.len;
      return;
    }
    throw std::runtime_error("no slot takes a kept run");
  }

  void flash_write(std::vector<uint8_t>& dev, size_t at, const std::vector<uint8_t>& data) {
    uint64_t n = writes_++;
    if (n == cut_at_) {
      if (mode_ == CutMode::DONE) std::copy(data.begin(), data.end(), dev.begin() + static_cast<long>(at));
      if (mode_ == CutMode::TORN)
        std::copy(data.begin(), data.begin() + static_cast<long>(data.size() / 2), dev.begin() + static_cast<long>(at));
      if (mode_ == CutMode::ERASED) std::fill(dev.begin() + static_cast<long>(at), dev.begin() + static_cast<long>(at + data.size()), 0xFF);
      throw Cut{};
    }
    std::copy(data.begin(), data.end(), dev.begin() + static_cast<long>(at));
  }

  int64_t scout() {
    auto old_ok = [&](uint32_t s) {
      uint32_t a = s * S_;
      uint32_t n = a < sec_.old_size ? std::min(S_, sec_.old_size - a) : 0;
      uint32_t want = s < O_ ? sec_.old_sigs[s] : 0;
      return sig_of(a, n, 0) == want;
    };
    auto new_ok = [&](uint32_t s) {
      uint32_t a = s * S_;
      return sig_of(a, std::min(S_, sec_.new_size - a), 1) == sec_.new_sigs[s];
    };
    for (uint32_t s = 0; s < N_; ++s)
      if (pos_of_[s] == 0xFFFFFFFFu && !old_ok(s)) return -1;
    uint32_t m = 0;
    for (uint32_t k = K_; k-- > 0;)
      if (!old_ok(sec_.order[k])) {
        m = k + 1;
        break;
      }
    if (m == 0) return 0;
    uint32_t v = 0;
    while (v < K_ && new_ok(sec_.order[v])) ++v;
    if (m > v) return m == v + 1 ? 2 * v + 1 : -1;
    return 2 * v;
  }

  void update(uint32_t r) {
    if (r == 2 * K_) return;
    std::vector<uint8_t> ram(static_cast<size_t>(nslots_) * S_, 0);
    if (r != 0) ram = backup_;  // the RAM copy area reloaded from the buffers
    std::vector<size_t> cur(nslots_, 0);
    for (uint32_t p = r / 2; p < K_; ++p) {
      for (uint32_t b = 0; b < nslots_; ++b) {
        const auto& list = sec_.slot_lists[b];
        while (cur[b] + 1 < list.size() && list[cur[b]].from < p) ++cur[b];
        if (list[cur[b]].from != p || 2 * p < r || cur[b] + 1 >= list.size()) continue;
        for (uint32_t k = p; k < std::min<uint32_t>(list[cur[b] + 1].from, K_); ++k)
          for (const Record& rec : records_[k])
            if (rec.slot == static_cast<int32_t>(b))
              std::copy(flash_.begin() + rec.old_off, flash_.begin() + rec.old_off + rec.len,
                        ram.begin() + static_cast<long>(b * S_ + rec.keep));
        flash_write(backup_, b * S_, std::vector<uint8_t>(ram.begin() + b * S_, ram.begin() + (b + 1) * S_));
      }
      uint32_t t = sec_.order[p];
      std::vector<uint8_t> sector(S_, 0xFF);
      uint32_t a = t * S_, e = std::min(sec_.new_size, a + S_);
      for (uint32_t q = a; q < e; ++q) sector[q - a] = new_[q];  // literals
      for (const Record& rec : records_[p])
        for (uint32_t i = 0; i < rec.len; ++i) {
          uint8_t src = rec.slot < 0 ? flash_[rec.old_off + i] : ram[rec.slot * S_ + rec.keep + i];
          uint8_t diff = static_cast<uint8_t>(new_[rec.new_off + i] - old_[rec.old_off + i]);
          sector[rec.new_off + i - a] = static_cast<uint8_t>(src + diff);
        }
      flash_write(flash_, a, sector);
    }
  }

  const DecodedSection& sec_;
  const std::vector<uint8_t>& old_;
  const std::vector<uint8_t>& new_;
  uint32_t S_, N_, O_, K_, nslots_;
  std::vector<uint8_t> flash_, backup_;
  std::vector<uint32_t> pos_of_, full_order_;
  std::vector<std::vector<Record>> records_;
  uint64_t writes_ = 0, cut_at_ = ~0ull;
  CutMode mode_ = CutMode::DONE;
};
