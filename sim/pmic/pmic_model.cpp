/*
 * Plays the chip and its serial-bus window in one device. The driver stores a register number and
 * data in the window, and the write to the command word then does the whole transfer at once
 * through reg_read or reg_write, leaving the result in the data and status words. Both check the
 * bus mode and the planned faults before they touch registers or logs. On a type 2 bus the order
 * is handshake write, configuration set to mode 3, then ordinary traffic.
 */
#include "sim/pmic/pmic_model.h"

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "board/pmic/sbi_window_regs.h"
#include "sim/core/sim_bus.h"

namespace {

constexpr uint32_t kHandshakeReg = 0x4F;
constexpr uint8_t kHandshakeValue = 0x50;

// Registers whose writes carry a bank number (bits 4-6) and, with bit 7, a
// field for that bank: the regulators' bank registers and the pin registers.
std::set<uint32_t> default_banked() {
  std::set<uint32_t> s;
  for (uint32_t r = 101; r <= 115; r++) s.insert(r);
  for (uint32_t r : {229u, 230u, 231u, 131u, 276u, 96u, 97u, 132u, 133u}) s.insert(r);
  for (uint32_t r = 277; r <= 283; r++) s.insert(r);
  for (uint32_t r = 293; r <= 300; r++) s.insert(r);
  for (uint32_t r = 0x150; r < 0x150 + 40; r++) s.insert(r);
  return s;
}

std::vector<uint32_t> parse_list(const std::string& text) {
  std::vector<uint32_t> out;
  std::stringstream ss(text);
  std::string item;
  // Base 0 lets the list mix notations, so "0x12,18" names register 18 twice. Text that is not a
  // number makes stoul throw.
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(static_cast<uint32_t>(std::stoul(item, nullptr, 0)));
  return out;
}

}  // namespace

PmicModel::PmicModel(const SimBoardConfig& config)
    : present_(config.get_int("pmic.present", 1) != 0),
      bus_type_(static_cast<uint32_t>(config.get_int("pmic.bus_type", 1))),
      fail_config_(config.get("pmic.fail_config")),
      banked_(default_banked()) {
  cfg_[0] = static_cast<uint32_t>(config.get_int("pmic.cfg_mode", 1));
  regs_[2] = static_cast<uint8_t>(config.get_int("pmic.id", 0xE3));
  regs_[232] = static_cast<uint8_t>(config.get_int("pmic.r232", 0));
  for (uint32_t r = 328; r <= 332; r++) clear_on_read_.insert(r);
  std::stringstream ss(config.get("pmic.poweron"));
  std::string item;
  // Runs after the id and r232 defaults, so an entry here can replace them. It fills plain
  // contents only; the fields of banked registers are held separately.
  while (std::getline(ss, item, ',')) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) continue;
    // The mask keeps the index inside the 1024 registers: 1026 lands on 2.
    regs_[std::stoul(item.substr(0, colon), nullptr, 0) & 1023] =
        static_cast<uint8_t>(std::stoul(item.substr(colon + 1), nullptr, 0));
  }
  // No accesses skipped and no limit on failures, so the register fails until the fault is cleared
  // or replaced.
  for (uint32_t r : parse_list(config.get("pmic.fail_read"))) read_faults_[r & 1023] = {0, UINT32_MAX};
  for (uint32_t r : parse_list(config.get("pmic.fail_write"))) write_faults_[r & 1023] = {0, UINT32_MAX};
}

// Every call counts as one access and uses up the plan. With skip 2 and count 1, two accesses
// succeed, the third fails and later ones succeed again.
bool PmicModel::take_fault(std::map<uint32_t, Fault>& faults, uint32_t r) {
  auto it = faults.find(r);
  if (it == faults.end()) return false;
  Fault& f = it->second;
  if (f.skip > 0) {
    f.skip--;
    return false;
  }
  if (f.count == 0) return false;
  // UINT32_MAX stands for "for ever" and must not be counted down.
  if (f.count != UINT32_MAX) f.count--;
  return true;
}

// A type-2 bus carries register traffic only once it is in mode 3; the
// handshake write reaches the chip before that.
bool PmicModel::bus_ready(uint32_t r, bool is_write, uint8_t v) const {
  // This tests the live mode in cfg_, not the window copy, which the driver may have filled
  // without issuing the set command.
  if (bus_type_ != 2 || cfg_[0] == 3) return true;
  return is_write && r == kHandshakeReg && v == kHandshakeValue;
}

uint32_t PmicModel::reg_read(uint32_t r, bool* ok) {
  *ok = r < 1024 && bus_ready(r, false, 0) && !take_fault(read_faults_, r);
  // The fault is tested last in the condition above, so an access the bus refuses does not use up
  // a planned failure. A failed read is neither logged nor clears anything.
  if (!*ok) return 0;
  reads_.push_back(static_cast<uint16_t>(r));
  // Answers the bank last selected, with its number in bits 4-6: bank 2 holding 5 reads as 0x25.
  if (banked_.count(r)) return static_cast<uint32_t>((bank_sel_[r] << 4) | bank_data_[r][bank_sel_[r]]);
  // Taken before the clear, so the reader still gets the old contents.
  const uint8_t v = regs_[r];
  if (clear_on_read_.count(r)) regs_[r] = 0;
  return v;
}

bool PmicModel::reg_write(uint32_t r, uint8_t v) {
  if (r >= 1024 || !bus_ready(r, true, v) || take_fault(write_faults_, r)) return false;
  // Only writes that reach the chip are logged.
  writes_.push_back({static_cast<uint16_t>(r), v});
  if (r == kHandshakeReg && v == kHandshakeValue) handshake_ = true;
  if (banked_.count(r)) {
    bank_sel_[r] = (v >> 4) & 7;
    // 0xA4 selects bank 2 and stores 4 in it; 0x20 only selects bank 2, for a following read.
    if (v & 0x80) bank_data_[r][bank_sel_[r]] = v & 0x0F;
    return true;
  }
  regs_[r] = v;
  return true;
}

uint32_t PmicModel::read(uint32_t offset, unsigned) {
  const uint32_t addr = SBI_WIN_BASE + offset;
  if (addr == SBI_WIN_ID) return present_ ? SBI_WIN_MAGIC : 0;
  if (addr == SBI_WIN_ADDR) return addr_;
  if (addr == SBI_WIN_DATA) return data_;
  if (addr == SBI_WIN_STATUS) return status_;
  if (addr == SBI_WIN_BUS_TYPE) return bus_type_;
  // Six words of the window copy; the live configuration appears here only after a get command.
  if (addr >= SBI_WIN_CFG0 && addr < SBI_WIN_CFG0 + 24) return cfg_win_[(addr - SBI_WIN_CFG0) / 4];
  return 0;
}

void PmicModel::write(uint32_t offset, uint32_t value, unsigned) {
  const uint32_t addr = SBI_WIN_BASE + offset;
  if (addr == SBI_WIN_ADDR) addr_ = value;
  else if (addr == SBI_WIN_DATA) data_ = value & 0xFF;
  else if (addr >= SBI_WIN_CFG0 && addr < SBI_WIN_CFG0 + 24) cfg_win_[(addr - SBI_WIN_CFG0) / 4] = value;
  else if (addr == SBI_WIN_CMD) {
    // Without a chip every command ends in the error status.
    bool ok = present_;
    if (ok) {
      switch (value) {
        case SBI_CMD_READ: data_ = reg_read(addr_, &ok); break;
        case SBI_CMD_WRITE: ok = reg_write(addr_, static_cast<uint8_t>(data_)); break;
        case SBI_CMD_GET_CONFIG:
          for (int i = 0; i < 6; i++) cfg_win_[i] = cfg_[i];
          ok = bus_type_ == 2 && fail_config_ != "get";
          break;
        case SBI_CMD_SET_CONFIG:
          // Mode 3 is taken only after the chip saw the handshake.
          ok = bus_type_ == 2 && fail_config_ != "set" && (cfg_win_[0] != 3 || handshake_);
          // The live configuration changes only when the command succeeds, so a refused mode 3
          // leaves the old mode in force.
          if (ok)
            for (int i = 0; i < 6; i++) cfg_[i] = cfg_win_[i];
          break;
        default: ok = false; break;
      }
    }
    status_ = ok ? 0 : SBI_STATUS_ERROR;
  }
}

PmicModel* pmic_model() { return sim_bus_find<PmicModel>(SBI_WIN_BASE); }

PmicModel* pmic_model_install(const SimBoardConfig& config) {
  auto model = std::make_unique<PmicModel>(config);
  // Fetched before the move below empties the unique_ptr.
  PmicModel* p = model.get();
  sim_bus_map(SBI_WIN_BASE, SBI_WIN_SIZE, std::move(model), "pmic");
  return p;
}

SIM_MODEL(pmic) { pmic_model_install(*ctx.config); }
