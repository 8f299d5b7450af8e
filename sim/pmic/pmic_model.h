// The simulated PMIC behind the serial-bus window: 1024 byte registers with
// power-on contents, banked registers, clear-on-read registers, bus types 1
// and 2 with the configuration handshake, failures per register and a log
// of every write. Settings ("pmic.*" keys of the board configuration):
//   pmic.present   0: no chip on the bus (default 1)
//   pmic.id        register 2 (default 0xE3: model 13, revision 3)
//   pmic.r232      register 232 (default 0)
//   pmic.bus_type  1 or 2 (default 1); pmic.cfg_mode initial mode word (1)
//   pmic.poweron   "reg:value,..." further power-on contents
//   pmic.fail_read / pmic.fail_write  "reg,..." registers that always fail
//   pmic.fail_config  "get" or "set": that configuration command fails
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/core/sim_device.h"
#include "sim/core/sim_models.h"

class PmicModel : public SimDevice {
 public:
  struct Write {
    uint16_t reg;
    uint8_t value;
  };
  struct Fault {
    uint32_t skip;   // accesses that still succeed first
    uint32_t count;  // then this many fail (UINT32_MAX: all)
  };

  explicit PmicModel(const SimBoardConfig& config);

  uint32_t read(uint32_t offset, unsigned bytes) override;
  void write(uint32_t offset, uint32_t value, unsigned bytes) override;

  // Register contents as the chip holds them.
  uint8_t reg(uint32_t r) const { return regs_[r]; }
  void set_reg(uint32_t r, uint8_t v) { regs_[r] = v; }
  bool is_banked(uint32_t r) const { return banked_.count(r) != 0; }
  // A banked register's field (bits 0-3) of one bank.
  uint8_t bank(uint32_t r, uint32_t b) const { return bank_data_[r][b & 7]; }
  void set_bank(uint32_t r, uint32_t b, uint8_t v) { bank_data_[r][b & 7] = v & 0x0F; }
  void set_clear_on_read(uint32_t r) { clear_on_read_.insert(r); }
  void fail_reads(uint32_t r, Fault f) { read_faults_[r] = f; }
  void fail_writes(uint32_t r, Fault f) { write_faults_[r] = f; }
  void clear_faults() { read_faults_.clear(); write_faults_.clear(); }

  const std::vector<Write>& write_log() const { return writes_; }
  void clear_log() { writes_.clear(); reads_.clear(); }
  // Registers read, in order.
  const std::vector<uint16_t>& read_log() const { return reads_; }
  uint32_t config_mode() const { return cfg_[0]; }
  bool handshake_seen() const { return handshake_; }

 private:
  bool take_fault(std::map<uint32_t, Fault>& faults, uint32_t r);
  uint32_t reg_read(uint32_t r, bool* ok);
  bool reg_write(uint32_t r, uint8_t v);
  bool bus_ready(uint32_t r, bool is_write, uint8_t v) const;

  bool present_;
  uint32_t bus_type_;
  uint32_t cfg_[6] = {};
  uint32_t cfg_win_[6] = {};
  bool handshake_ = false;
  std::string fail_config_;
  uint32_t addr_ = 0, data_ = 0, status_ = 0;
  uint8_t regs_[1024] = {};
  uint8_t bank_sel_[1024] = {};
  uint8_t bank_data_[1024][8] = {};
  std::set<uint32_t> banked_;
  std::set<uint32_t> clear_on_read_;
  std::map<uint32_t, Fault> read_faults_, write_faults_;
  std::vector<Write> writes_;
  std::vector<uint16_t> reads_;
};

// The model on the current bus (nullptr when none is mapped).
PmicModel* pmic_model();
// Maps a model over the window (for tests that build their own bus).
PmicModel* pmic_model_install(const SimBoardConfig& config);

// One regulator as the registers leave it, decoded apart from the firmware.
struct RailReading {
  bool known;  // the id names a regulator with a level
  bool on;     // software enable (control bit 7)
  int mv;
};
RailReading pmic_rail_view(const PmicModel& model, uint32_t vreg_id);
