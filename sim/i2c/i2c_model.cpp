/*
 * Follows a backlight write as a three-step sequence on offset 0: a word with bit 8 gives the
 * address, the next gives the register, and one with bit 9 gives the value and ends the transfer.
 * Reads of offset 8 return the status those steps leave behind.
 */
#include "sim/i2c/i2c_model.h"

#include <memory>

#include "sim/core/sim_bus.h"

namespace {
constexpr uint32_t kBase = 0xACD00000;
constexpr uint8_t kBacklightAddress = 0x80;
constexpr uint32_t kStatusInTransfer = 0x200;  // address or register byte on the wire
constexpr uint32_t kStatusNack = 0x08;
}  // namespace

I2cModel::I2cModel(const SimBoardConfig& config)
    : stuck_busy_(config.get_int("i2c.stuck_busy", 0) != 0) {}

uint32_t I2cModel::read(uint32_t offset, unsigned) {
  if (offset == 0x08) return stuck_busy_ ? (status_ | 0x100) : status_;
  return 0;
}

void I2cModel::write(uint32_t offset, uint32_t value, unsigned) {
  if (offset == 0x04) {
    inits_++;  // the clock setting is the controller's first set-up write
    return;
  }
  if (offset != 0x00 || stuck_busy_) return;
  if (value & 0x100) {
    address_ = static_cast<uint8_t>(value);
    phase_ = Phase::Address;
    status_ = address_ != kBacklightAddress ? (kStatusInTransfer | kStatusNack) : kStatusInTransfer;
    return;
  }
  if (phase_ == Phase::Address && !(value & 0x200)) {
    reg_ = static_cast<uint8_t>(value);
    phase_ = Phase::Register;
    return;
  }
  if (phase_ == Phase::Register && (value & 0x200)) {
    // The error bit set at the address step lasts until here, so a value for another address is
    // dropped.
    if (!(status_ & kStatusNack)) {
      backlight_[reg_] = static_cast<uint8_t>(value);
      writes_.push_back({reg_, static_cast<uint8_t>(value)});
    }
  }
  // Writes that break the sequence end up here too and abandon the transfer.
  phase_ = Phase::Idle;
  status_ = 0;
}

I2cModel* sim_i2c() { return sim_bus_find<I2cModel>(kBase); }

SIM_MODEL(i2c) { sim_bus_map(kBase, 0x100, std::make_unique<I2cModel>(*ctx.config), "i2c"); }
