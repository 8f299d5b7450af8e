/*
 * Carries packet lists from memory to the panel model. A list address written to either pointer
 * register is run at once or held until enough status reads have passed, and run_list then follows
 * the chained entries. A register read is spread over several accesses: the list entry notes the
 * register, its interrupt bits show up on the next status read, and command 0x600 places the value
 * in the reverse buffer.
 */
#include "sim/mddi/mddi_model.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "board/platform/host/host_bus.h"
#include "sim/core/sim_bus.h"
#include "sim/panel/panel_model.h"

namespace {

constexpr uint32_t kBase = 0xAD600000;
constexpr uint32_t kMaxEntries = 64;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Built from bytes because the 32-bit fields at entry offsets 6 and 10 are not on four-byte
// boundaries.
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

}  // namespace

MddiModel::MddiModel(const SimBoardConfig& config)
    : dead_(config.get_int("mddi.dead", 0) != 0),
      latency_(static_cast<uint32_t>(config.get_int("mddi.latency", 0))) {}

void MddiModel::start_list(uint32_t addr) {
  const auto* e = static_cast<const uint8_t*>(sim_bus_ptr_of(addr));
  // Read requests go at once: their answer comes back through the interrupts.
  if (latency_ == 0 || (le16(e) & 0x10)) {
    run_list(addr);
    return;
  }
  if (pending_list_ != 0) overruns_++;
  pending_list_ = addr;
  // With a latency of 3, the first two reads of offset 0x28 return 0; the third runs the list and
  // returns 0x60.
  pending_reads_ = latency_;
}

uint32_t MddiModel::read(uint32_t offset, unsigned) {
  switch (offset) {
    case 0x18:
      int_status_ |= int_pending_;
      int_pending_ = 0;
      return int_status_;
    case 0x1C: return int_enable_;
    case 0x20: return rev_ptr_;
    case 0x28:
      if (dead_) return 0;
      if (pending_list_ != 0 && --pending_reads_ == 0) {
        const uint32_t addr = pending_list_;
        pending_list_ = 0;
        run_list(addr);
      }
      return pending_list_ != 0 ? 0 : 0x60;
    case 0x44: return rev_count_;
    default: return 0;
  }
}

void MddiModel::write(uint32_t offset, uint32_t value, unsigned) {
  switch (offset) {
    case 0x00:
      if (dead_) return;
      if (value == 0x700) int_status_ |= 0x20000;
      if (value == 0x600 && read_outstanding_) {
        // The panel's reply arrives in the reverse-link buffer.
        PanelModel* panel = sim_panel();
        uint16_t v = 0;
        // Without a panel, a readable register or a reverse buffer no reply is written, yet the
        // request still counts as finished.
        if (panel && panel->read_register(read_reg_, &v) && rev_ptr_ != 0) {
          auto* buf = static_cast<uint8_t*>(sim_bus_ptr_of(rev_ptr_));
          std::memset(buf, 0, 16);
          buf[0] = 14;
          buf[2] = 146;
          buf[14] = static_cast<uint8_t>(v);
          buf[15] = static_cast<uint8_t>(v >> 8);
          rev_count_ = 1;
          int_status_ |= 0x4;
        }
        read_outstanding_ = false;
      }
      break;
    case 0x08:
    case 0x0C:
      if (!dead_) start_list(value);
      break;
    // Writing a 1 bit clears that status bit.
    case 0x18: int_status_ &= ~value; break;
    case 0x1C: int_enable_ = value; break;
    case 0x20:
      rev_ptr_ = value;
      rev_count_ = 0;
      break;
    default: break;
  }
}

void MddiModel::run_list(uint32_t addr) {
  lists_++;
  uint32_t entries = 0;
  // The limit ends a list whose links form a loop.
  while (addr != 0 && entries < kMaxEntries) {
    const auto* e = static_cast<const uint8_t*>(sim_bus_ptr_of(addr));
    entries++;
    const uint16_t flags = le16(e);
    const uint16_t data_count = le16(e + 4);
    const uint32_t data = le32(e + 6);
    const uint16_t type = le16(e + 18);
    if (type == 146 && (flags & 0x10)) {
      register_packets_++;
      read_reg_ = le32(e + 24);
      read_outstanding_ = true;
      int_pending_ |= 0x8000 | 0x2000;
    } else if (type == 146) {
      register_packets_++;
      const uint16_t count = le16(e + 22);
      const auto* values = static_cast<const uint8_t*>(sim_bus_ptr_of(data));
      // The count is cut to the data present: count 4 with 8 data bytes writes two values. They go
      // to the same register one after another.
      if (PanelModel* panel = sim_panel())
        for (uint16_t i = 0; i < count && 4u * i < data_count; i++) panel->write_register(le32(e + 24), le32(values + 4 * i));
    } else if (type == 16) {
      video_packets_++;
      const uint16_t left = le16(e + 26), top = le16(e + 28), right = le16(e + 30), bottom = le16(e + 32);
      const uint16_t pixels = le16(e + 38);
      if (PanelModel* panel = sim_panel())
        panel->video(left, top, right, bottom, static_cast<const uint16_t*>(sim_bus_ptr_of(data)),
                     std::min<uint32_t>(pixels, data_count / 2u));
    }
    // Bit 0 marks the last entry, whose link is not followed.
    if (flags & 1) break;
    addr = le32(e + 10);
  }
  if (entries > max_list_) max_list_ = entries;
}

MddiModel* sim_mddi() { return sim_bus_find<MddiModel>(kBase); }

SIM_MODEL(mddi) { sim_bus_map(kBase, 0x100, std::make_unique<MddiModel>(*ctx.config), "mddi"); }
