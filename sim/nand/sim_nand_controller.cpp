// Register-level models of the NAND controller (0xA0200000) and the data
// mover (0xAC200000). The data mover runs a command list synchronously when
// its command-pointer register is written; the controller moves one codeword
// per exec write, as the driver's lists expect.
#include <cstring>
#include <memory>

#include "board/platform/host/host_bus.h"
#include "sim/core/sim_board_file.h"
#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_models.h"
#include "sim/nand/sim_nand_internal.h"

namespace {

constexpr uint32_t kNandBase = 0xA0200000;
constexpr uint32_t kNandSpan = 0x400;
constexpr uint32_t kAuxBase = 0xA0000000;  // bus configuration the driver touches
constexpr uint32_t kDmBase = 0xAC200000;
constexpr uint32_t kDmSpan = 0x400;
constexpr uint32_t kSlot = 528;             // bytes of one codeword place on the page
constexpr uint32_t kStatusOk = 0xA0;        // ready, write-protect off
constexpr uint32_t kStatusOpError = 0x10;
constexpr uint32_t kMaxRecords = 64;

// 32-bit FNV-1a hash used in place of a real ECC. It only tells whether the data still matches the
// stored value; it cannot locate or repair an error, so corrected counts come from the chip
// instead.
uint32_t ecc_of(const uint8_t* data, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; i++) h = (h ^ data[i]) * 16777619u;
  return h;
}

// Holds the register state, the codeword buffer and the progress of the current page operation. It
// owns the chip passed in and deletes it, so other holders of that pointer must not use it after
// the controller is gone.
class NandController : public SimDevice {
 public:
  explicit NandController(SimNandChip* chip) : chip_(chip) {
    read_id_ = chip->id();
    // With zero_config both configuration registers stay 0. That describes codewords of 0 bytes,
    // which layout() rejects, so the driver has to program them before a page operation.
    if (!chip->zero_config()) {
      // What the boot chain left configured.
      cfg0_ = 0xAA5400C0;
      cfg1_ = 0x0004745E;
    }
    raw_.resize(chip->raw_page());
    pending_.resize(chip->raw_page());
  }
  ~NandController() override {
    // Cleared before the delete so that later callers of sim_nand_current_chip(), such as the
    // end-of-boot hook, see null and not a freed chip. The comparison leaves a newer chip in
    // place.
    if (sim_nand_current_chip() == chip_) sim_nand_set_current_chip(nullptr);
    delete chip_;
  }

  // The codeword buffer as memory, for the data mover's block moves; nullptr
  // when [addr, addr + len) is not inside it.
  uint8_t* buffer_range(uint32_t addr, uint32_t len) {
    // The sum is done in 64 bits so that a large len cannot wrap around and pass the check.
    if (addr < kNandBase + 0x100 || uint64_t(addr) + len > kNandBase + 0x100 + kSlot) return nullptr;
    return buffer_ + (addr - kNandBase - 0x100);
  }

  uint32_t read(uint32_t off, unsigned bytes) override {
    if (bytes != 4 || (off & 3)) sim_fail("nand controller: %u-byte read at +0x%x", bytes, off);
    if (off >= 0x100 && off < 0x100 + kSlot) {
      uint32_t v;
      std::memcpy(&v, buffer_ + (off - 0x100), 4);
      return v;
    }
    switch (off) {
      case 0x14: return flash_status_;
      case 0x18: return buffer_status_;
      case 0x20: return cfg0_;
      case 0x24: return cfg1_;
      case 0x40: return read_id_;
      case 0x44: return read_status_;
      case 0x60: return 0;
      case 0xE0: return reg_e0_;
      case 0xF0: return ecc_cfg_;
      default: return regs_[off / 4];
    }
  }

  void write(uint32_t off, uint32_t v, unsigned bytes) override {
    if (bytes != 4 || (off & 3)) sim_fail("nand controller: %u-byte write at +0x%x", bytes, off);
    if (off >= 0x100 && off < 0x100 + kSlot) {
      std::memcpy(buffer_ + (off - 0x100), &v, 4);
      return;
    }
    switch (off) {
      case 0x00: cmd_ = v; break;
      // Writing this register restarts the codeword count even when the value is unchanged.
      // Without it, a second operation on the same page would run past the last codeword and fail.
      case 0x04: addr0_ = v; codeword_ = 0; break;  // a new page operation
      case 0x08: addr1_ = v; break;
      case 0x0C: cs_ = v; break;
      case 0x10: exec(); break;
      case 0x14: flash_status_ = v; break;
      case 0x20: cfg0_ = v; break;
      case 0x24: cfg1_ = v; break;
      case 0x44: read_status_ = v; break;
      case 0xE0: reg_e0_ = v; break;
      case 0xF0: ecc_cfg_ = v; break;
      // Offsets 0x18 and 0x40 also land here when written, so the driver cannot overwrite the
      // buffer status or the ID, which read() takes from their own fields.
      default: regs_[off / 4] = v; break;
    }
  }

 private:
  struct Layout {
    uint32_t codeword;  // bytes moved per exec
    uint32_t count;     // codewords per page
    bool ecc;
    uint32_t bb;        // bad-block byte inside the last codeword
  };

  // Decodes and checks the geometry on each page exec, so a wrong configuration stops the run
  // before any data is moved.
  Layout layout() const {
    const SimNandChipInfo& c = chip_->info();
    // With the preset 0xAA5400C0 and 0x0004745E this gives 512-byte codewords, a count field of 3
    // and so 4 codewords, ECC on because bit 0 is clear, and a bad-block position of 465.
    Layout l{(cfg0_ >> 9) & 0x3FF, ((cfg0_ >> 6) & 7) + 1, (cfg1_ & 1) == 0, ((cfg1_ >> 6) & 0x3FF)};
    if (l.count * 512 != c.page_size)
      sim_fail("nand controller: cfg0 0x%08x gives %u codewords for %u-byte pages", cfg0_, l.count, c.page_size);
    if (((cfg1_ >> 1) & 1) != c.wide_bus) sim_fail("nand controller: cfg1 0x%08x has the wrong bus width", cfg1_);
    if (l.ecc) {
      if (l.codeword != 512 && l.codeword != 516) sim_fail("nand controller: ECC codeword of %u bytes", l.codeword);
      // The register position counts from 1. For a 2048-byte page the last codeword place starts
      // at 3 * 528 = 1584, so the mark at page offset 2048 is byte 464 of it and the register must
      // hold 465. The decrement below makes it a 0-based index.
      if (l.bb < 1 || l.bb - 1 != c.page_size - (l.count - 1) * kSlot)
        sim_fail("nand controller: bad-block byte position %u in cfg1 0x%08x", l.bb, cfg1_);
      l.bb -= 1;
    } else if (l.codeword != kSlot) {
      sim_fail("nand controller: raw codeword of %u bytes", l.codeword);
    }
    if (cs_ != 4) sim_fail("nand controller: chip select 0x%x", cs_);
    return l;
  }

  // The low half of addr0_ is ignored here; its high half is the low 16 bits of the page. For
  // example, addr0_ 0x23450000 with addr1_ 0x01 is page 0x12345.
  uint32_t page_number() const { return (addr0_ >> 16) | ((addr1_ & 0xFF) << 16); }

  // Reads the mark from the raw slot, because the buffer already has the displaced data bytes back
  // at that position. A narrow bus has one mark byte, so the upper one is filled with 0xFF: an
  // erased mark gives 0xFFFF0000 on either width, and a zero mark on a narrow bus gives
  // 0xFF000000.
  uint32_t bad_block_bytes(const uint8_t* slot, const Layout& l) const {
    const uint32_t lo = slot[l.bb];
    const uint32_t hi = chip_->info().wide_bus ? slot[l.bb + 1] : 0xFF;
    return (hi << 8 | lo) << 16;
  }

  void exec() {
    switch (cmd_ & 0xFF) {
      case 0x0B:  // read ID: the register keeps the chip's ID word
        read_id_ = chip_->id();
        flash_status_ = kStatusOk;
        return;
      case 0x3A: erase(); return;
      case 0x32:
      case 0x33: read_codeword(); return;
      case 0x36: program_codeword(); return;
      default: sim_fail("nand controller: command 0x%x", cmd_);
    }
  }

  void erase() {
    // Unlike page reads and programs, erase takes the whole of addr0_ as the page number, with no
    // shift.
    const uint32_t page = addr0_;
    if (page % SIM_NAND_PAGES_PER_BLOCK) sim_fail("nand controller: erase at page %u, not a block start", page);
    const uint32_t erase_field = (cfg0_ >> 27) & 7;
    if (erase_field != 3 && erase_field != 5) sim_fail("nand controller: erase cfg0 0x%08x", cfg0_);
    flash_status_ = chip_->erase_block(page / SIM_NAND_PAGES_PER_BLOCK) ? kStatusOk : (kStatusOk | kStatusOpError);
  }

  void read_codeword() {
    const Layout l = layout();
    // 0x32 is accepted only with ECC off and 0x33 only with ECC on; the equality is true for
    // exactly the two mismatched pairs.
    if (((cmd_ & 0xFF) == 0x32) == l.ecc) sim_fail("nand controller: command 0x%x with cfg1 0x%08x", cmd_, cfg1_);
    if (codeword_ >= l.count) sim_fail("nand controller: read of codeword %u of %u", codeword_, l.count);
    // The whole page is fetched on the first codeword. Later execs serve slices of raw_ and reuse
    // corrected_ and injected_, so one injected fault marks each codeword of the page as failed.
    if (codeword_ == 0) {
      uncorrectable_ = !chip_->read_page(page_number(), l.ecc, raw_.data(), &corrected_, &injected_);
    }
    const uint32_t k = codeword_++;
    const uint8_t* slot = raw_.data() + k * kSlot;
    std::memcpy(buffer_, slot, l.codeword);
    flash_status_ = kStatusOk;
    buffer_status_ = 0xFFFF0000;
    if (l.ecc) {
      if (k == l.count - 1) {
        // Undoes the swap made by program_codeword(). It must come before the hash check, since
        // the stored hash was taken over the data in its original order.
        buffer_[l.bb] = slot[kSlot - 1];
        if (chip_->info().wide_bus) buffer_[l.bb + 1] = slot[kSlot - 2];
        buffer_status_ = bad_block_bytes(slot, l);
      }
      uint32_t stored;
      std::memcpy(&stored, slot + l.codeword, 4);
      const bool bad = injected_ || stored != ecc_of(buffer_, l.codeword);
      if (bad) {
        flash_status_ |= kStatusOpError;
        if (injected_) buffer_[k % l.codeword] ^= 0x5A;  // what an uncorrectable read hands over
        chip_->count_ecc(false, true);
      } else if (corrected_) {
        // The corrected count goes into the low bits, beside the mark bytes in the upper half. The
        // error branch above leaves it out.
        buffer_status_ |= corrected_;
        chip_->count_ecc(true, false);
      }
    }
    chip_->count_transfer(l.codeword, false);
  }

  // Gathers codewords in pending_ and hands the page to the chip only on the last one. Earlier
  // execs report success without touching the chip, and a page abandoned midway is never
  // programmed.
  void program_codeword() {
    const Layout l = layout();
    if (codeword_ >= l.count) sim_fail("nand controller: write of codeword %u of %u", codeword_, l.count);
    const uint32_t k = codeword_++;
    // Bytes no codeword covers, such as the gap after the hash, must stay 0xFF as on an erased
    // page.
    if (k == 0) std::memset(pending_.data(), 0xFF, pending_.size());
    uint8_t* slot = pending_.data() + k * kSlot;
    std::memcpy(slot, buffer_, l.codeword);
    if (l.ecc) {
      // Hashed from the buffer before the swap below, the order in which read_codeword() checks
      // it. With 512-byte codewords the hash fills slot bytes 512 to 515, clear of the displaced
      // bytes at 526 and 527.
      const uint32_t e = ecc_of(buffer_, l.codeword);
      std::memcpy(slot + l.codeword, &e, 4);
      if (k == l.count - 1) {
        // The data byte at the bad-block position moves to the end of the
        // codeword place, so the mark position stays erased.
        slot[kSlot - 1] = buffer_[l.bb];
        slot[l.bb] = 0xFF;
        if (chip_->info().wide_bus) slot[l.bb + 1] = 0xFF, slot[kSlot - 2] = buffer_[l.bb + 1];
      }
    }
    chip_->count_transfer(l.codeword, true);
    flash_status_ = kStatusOk;
    if (k + 1 < l.count) return;
    // A raw program of nothing but zeros is passed to the chip as a bad-block mark; a single
    // non-zero byte, or ECC being on, makes it an ordinary program.
    bool mark = !l.ecc;
    for (size_t i = 0; mark && i < pending_.size(); i++) mark = pending_[i] == 0;
    if (!chip_->program_page(page_number(), pending_.data(), mark)) flash_status_ |= kStatusOpError;
  }

  SimNandChip* chip_;
  uint32_t cmd_ = 0, addr0_ = 0, addr1_ = 0, cs_ = 0, cfg0_ = 0, cfg1_ = 0;
  uint32_t flash_status_ = 0, buffer_status_ = 0, read_id_ = 0, read_status_ = 0, reg_e0_ = 0, ecc_cfg_ = 0;
  uint32_t regs_[kNandSpan / 4] = {};
  uint8_t buffer_[kSlot] = {};
  // Index of the next codeword, shared by reads and programs. It equals the page's codeword count
  // once the page is finished, and a further exec then fails.
  uint32_t codeword_ = 0;
  std::vector<uint8_t> raw_, pending_;
  uint32_t corrected_ = 0;
  bool uncorrectable_ = false, injected_ = false;
};

// Registers the driver touches once at identification; they read 0.
class AuxRegisters : public SimDevice {
 public:
  uint32_t read(uint32_t, unsigned) override { return 0; }
  void write(uint32_t off, uint32_t, unsigned) override { sim_fail("nand aux: write at +0x%x", off); }
};

// A board without a NAND array: the controller answers 0 everywhere, so
// the ID read finds no chip.
class AbsentNand : public SimDevice {
 public:
  uint32_t read(uint32_t, unsigned) override { return 0; }
  void write(uint32_t off, uint32_t v, unsigned) override {
    if (off == 0x10) sim_fail("nand controller: exec (0x%x) on a board without NAND", v);
  }
};

// Four channels, each with a command pointer and a status word. Both pointers are borrowed and may
// be null on a board without NAND; lists then still run, with their moves going through the bus.
class DataMover : public SimDevice {
 public:
  DataMover(SimNandChip* chip, NandController* nand) : chip_(chip), nand_(nand) {}

  uint32_t read(uint32_t off, unsigned bytes) override {
    if (bytes != 4 || (off & 3)) sim_fail("data mover: %u-byte read at +0x%x", bytes, off);
    if (off >= 0x40 && off < 0x50) {  // result: one pending result drained
      // Clears the top three bits, so a finished channel goes from 0x80000002 to 0x2: still done,
      // nothing left to drain.
      status_[(off - 0x40) / 4] &= 0x1FFFFFFF;
      return 0;
    }
    if (off >= 0x200 && off < 0x210) return status_[(off - 0x200) / 4];
    return regs_[off / 4];
  }

  void write(uint32_t off, uint32_t v, unsigned bytes) override {
    if (bytes != 4 || (off & 3)) sim_fail("data mover: %u-byte write at +0x%x", bytes, off);
    regs_[off / 4] = v;
    // The list has finished, or been dropped by the fault plan, by the time this write returns, so
    // the driver's first status poll already sees the outcome.
    if (off < 0x10) run(off / 4, v);
  }

 private:
  static uint32_t ram_word(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, sim_bus_ptr_of(addr), 4);
    return v;
  }

  void move(uint32_t src, uint32_t dst, uint32_t len) {
    // Codewords between RAM and the controller buffer, in one piece.
    if (nand_ != nullptr && len > 4 && (len & 3) == 0) {
      if (uint8_t* b = nand_->buffer_range(dst, len)) {
        sim_bus_ptr_of(src + len - 1);  // the whole range in a RAM region
        std::memcpy(b, sim_bus_ptr_of(src), len);
        return;
      }
      if (uint8_t* b = nand_->buffer_range(src, len)) {
        sim_bus_ptr_of(dst + len - 1);
        std::memcpy(sim_bus_ptr_of(dst), b, len);
        return;
      }
    }
    const bool src_dev = sim_bus_device_at(src) != nullptr;
    const bool dst_dev = sim_bus_device_at(dst) != nullptr;
    // Must precede the range checks, where len - 1 would wrap and test the byte before the start.
    if (len == 0) return;
    if ((src_dev || dst_dev) && ((len & 3) || ((src | dst) & 3)))
      sim_fail("data mover: unaligned register move 0x%08x -> 0x%08x (%u)", src, dst, len);
    if (!src_dev) sim_bus_ptr_of(src + len - 1);  // whole range in a RAM region
    if (!dst_dev) sim_bus_ptr_of(dst + len - 1);
    // Only RAM-to-RAM moves can have a short tail, as register moves were checked to be whole
    // words. A length of 6 copies 4 bytes and then 2.
    for (uint32_t i = 0; i < len; i += 4) {
      uint32_t v;
      if (src_dev) v = sim_bus_read(src + i, 4);
      else std::memcpy(&v, static_cast<uint8_t*>(sim_bus_ptr_of(src)) + i, len - i < 4 ? len - i : 4);
      if (dst_dev) sim_bus_write(dst + i, v, 4);
      else std::memcpy(static_cast<uint8_t*>(sim_bus_ptr_of(dst)) + i, &v, len - i < 4 ? len - i : 4);
    }
  }

  // Follows two levels of indirection: the register value locates a word in RAM, and that word
  // locates the list. Both hold byte addresses divided by 8, so the word and the list must be
  // 8-byte aligned.
  void run(uint32_t channel, uint32_t v) {
    if ((v & 0xE0000000) != 0x20000000) sim_fail("data mover: command pointer 0x%08x", v);
    // For example, 0x20001000 points at the word at 0x8000; if that word is 0x80001002, the list
    // starts at 0x8010.
    const uint32_t word_addr = (v & 0x1FFFFFFF) << 3;
    const uint32_t word = ram_word(word_addr);
    if (!(word & 0x80000000)) sim_fail("data mover: list pointer word 0x%08x lacks bit 31", word);
    uint32_t list = (word & 0x7FFFFFFF) << 3;
    // Cleared before the fate is chosen, so a hung list shows 0 and not the previous list's
    // completion.
    status_[channel] = 0;
    if (chip_) chip_->count_list();
    const SimNandChip::ListFate fate = chip_ ? chip_->next_list() : SimNandChip::ListFate::RUN;
    if (fate == SimNandChip::ListFate::HANG) return;  // never completes
    if (fate == SimNandChip::ListFate::LOST) {
      status_[channel] = 0x2;  // reports done, ran nothing
      return;
    }
    for (uint32_t n = 0;; n++) {
      // Bounds a list that lacks its end flag. A list of exactly 64 records still passes if the
      // last one has bit 31 set.
      if (n == kMaxRecords) sim_fail("data mover: list at 0x%08x has no last command", list);
      const uint32_t flags = ram_word(list), src = ram_word(list + 4), dst = ram_word(list + 8),
                     len = ram_word(list + 12);
      // The move happens before the flag is tested, so the last record's transfer is carried out
      // too.
      move(src, dst, len);
      list += 16;
      if (flags & 0x80000000) break;
    }
    status_[channel] = 0x80000002;  // done, one result to drain
  }

  SimNandChip* chip_;
  NandController* nand_;
  uint32_t regs_[kDmSpan / 4] = {};
  uint32_t status_[4] = {};
};

}  // namespace

// Looks for storage in the board's "nand" region first, then in the private array. A region that
// does not hold a valid flash image is passed over, not reported.
void sim_nand_install(SimBoardContext& ctx) {
  uint8_t* backing = nullptr;
  if (ctx.board) {
    uint64_t size = 0;
    uint8_t* r = ctx.board->region("nand", &size);
    if (r && SimNandFlash::of_region(r, size).valid()) backing = r;
  }
  if (!backing) backing = sim_nand_private_base();
  if (!backing) {
    sim_bus_map(kNandBase, kNandSpan, std::make_unique<AbsentNand>(), "nand controller (no chip)");
    sim_bus_map(kAuxBase, 0x100, std::make_unique<AuxRegisters>(), "nand bus configuration");
    sim_bus_map(kDmBase, kDmSpan, std::make_unique<DataMover>(nullptr, nullptr), "data mover");
    return;
  }
  // An override plan takes precedence over the board configuration; with neither, the plan is
  // built from an empty map.
  const SimNandFaultPlan plan = sim_nand_plan_override()
                                    ? *sim_nand_plan_override()
                                    : sim_nand_plan_from_config(ctx.config ? ctx.config->values
                                                                           : std::map<std::string, std::string>{});
  auto* chip = new SimNandChip(backing, plan);
  sim_nand_set_current_chip(chip);
  // Captures nothing and looks the chip up when it runs, because the controller may have deleted
  // the chip by then.
  sim_boot_on_end([] {
    if (SimNandChip* c = sim_nand_current_chip()) c->report_stats();
  });
  auto nand = std::make_unique<NandController>(chip);
  // Taken before ownership moves to the bus. The data mover keeps this pointer for its block
  // copies, so the controller must stay mapped as long as lists can run.
  NandController* controller = nand.get();
  sim_bus_map(kNandBase, kNandSpan, std::move(nand), "nand controller");
  sim_bus_map(kAuxBase, 0x100, std::make_unique<AuxRegisters>(), "nand bus configuration");
  sim_bus_map(kDmBase, kDmSpan, std::make_unique<DataMover>(chip, controller), "data mover");
}

SIM_MODEL(nand) { sim_nand_install(ctx); }
