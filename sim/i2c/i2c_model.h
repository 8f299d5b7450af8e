// The I2C controller with the backlight controller at address byte 0x80.
// Setting: i2c.stuck_busy=1 keeps the bus busy. An address other than the
// backlight's is answered with an error bit.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/core/sim_device.h"
#include "sim/core/sim_models.h"

class I2cModel : public SimDevice {
 public:
  explicit I2cModel(const SimBoardConfig& config);
  uint32_t read(uint32_t offset, unsigned) override;
  void write(uint32_t offset, uint32_t value, unsigned) override;

  // Backlight controller registers and the (register, value) writes it took.
  uint8_t backlight_reg(uint8_t r) const { return backlight_[r]; }
  const std::vector<std::pair<uint8_t, uint8_t>>& backlight_writes() const { return writes_; }
  void clear_log() { writes_.clear(); }
  void set_stuck_busy(bool on) { stuck_busy_ = on; }
  uint32_t inits() const { return inits_; }

 private:
  enum class Phase { Idle, Address, Register };
  bool stuck_busy_;
  Phase phase_ = Phase::Idle;
  uint8_t address_ = 0, reg_ = 0;
  uint32_t status_ = 0;
  uint32_t inits_ = 0;
  uint8_t backlight_[256] = {};
  std::vector<std::pair<uint8_t, uint8_t>> writes_;
};

I2cModel* sim_i2c();
