/*
 * Writes single registers of I2C devices by polling the controller. i2c_init has to run first, as
 * writes are turned down until its flag is set. A write waits for a free bus, empties the read
 * side, then sends address, register and value one byte at a time and checks the status after
 * each.
 */
#include "board/display/display_board.h"
#include "board/display/display_regs.h"
#include "board/display/i2c_backlight.h"
#include "board/platform/hw_access.h"

namespace {

constexpr uint32_t kPollMs = 20;
constexpr uint32_t kReadyWaits = 100;
constexpr uint32_t kBusyWaits = 500;
constexpr uint32_t kRecoverTries = 9;
constexpr uint32_t kRecoverWaitMs = 100;

uint32_t g_i2c_ready;

}  // namespace

void i2c_init() {
  if (g_i2c_ready) return;
  // Pins 70 and 71 become outputs with function 1; -1 leaves their output level alone.
  for (int32_t i = 0; i < 2; i++) gpio_configure(70 + i, 1, 1, -1);
  hw_write_reg(0xA00, CLK_I2C_NS);
  g_i2c_ready = 1;
  hw_write_reg(0x35D, I2C_CLK_CTL);
  hw_write_reg(0x300, I2C_INTERFACE);
}

int32_t i2c_wait_ready() {
  if (!g_i2c_ready) return -1;
  if ((hw_read_reg(I2C_STATUS) & I2C_STAT_WR_FULL) == 0) return 0;
  for (uint32_t i = 1; i <= kReadyWaits; i++) {
    delay_ms_calibrated(kPollMs);
    const uint32_t status = hw_read_reg(I2C_STATUS);
    if (i < kReadyWaits && (status & I2C_STAT_WR_FULL) == 0) return 0;
  }
  return -1;
}

int32_t i2c_recover() {
  const uint32_t status = hw_read_reg(I2C_STATUS);
  if (status & I2C_STAT_RD_PENDING) {
    hw_write_reg(I2C_LAST, I2C_WRITE_DATA);
    hw_read_reg(I2C_READ_DATA);
  } else if (status & I2C_STAT_BUS_HELD) {
    hw_write_reg(0x2FF, I2C_WRITE_DATA);
  }
  for (uint32_t i = 0; i < kRecoverTries; i++) {
    if ((hw_read_reg(I2C_STATUS) & I2C_STAT_BUSY) == 0) return 0;
    // Cleared so that i2c_init programs the controller again instead of returning at once.
    g_i2c_ready = 0;
    i2c_init();
    delay_ms_calibrated(kRecoverWaitMs);
  }
  return -1;
}

int32_t i2c_write(uint8_t address, uint8_t reg, uint8_t value) {
  if (!g_i2c_ready) return -1;
  bool busy = hw_read_reg(I2C_STATUS) & I2C_STAT_BUSY;
  for (uint32_t i = 0; busy && i < kBusyWaits; i++) {
    delay_ms_calibrated(kPollMs);
    busy = hw_read_reg(I2C_STATUS) & I2C_STAT_BUSY;
  }
  // The result can be dropped: a bus that is still busy has a status bit set, and the zero test
  // below then gives -1.
  if (busy) i2c_recover();
  bool pending = hw_read_reg(I2C_STATUS) & I2C_STAT_RD_PENDING;
  // Each turn reads the data register once to drain it; 500 turns of 20 ms bound this at 10
  // seconds.
  for (uint32_t i = 0; pending && i < kBusyWaits; i++) {
    hw_read_reg(I2C_READ_DATA);
    delay_ms_calibrated(kPollMs);
    pending = hw_read_reg(I2C_STATUS) & I2C_STAT_RD_PENDING;
  }
  hw_read_reg(I2C_STATUS);
  if (hw_read_reg(I2C_STATUS) != 0) return -1;

  hw_write_reg(address | I2C_START, I2C_WRITE_DATA);
  if (i2c_wait_ready() != 0) return -1;
  uint32_t status = hw_read_reg(I2C_STATUS);
  if ((status & I2C_STAT_ERRORS) || !(status & I2C_STAT_ADDR_SENT)) return -1;

  hw_write_reg(reg, I2C_WRITE_DATA);
  if (i2c_wait_ready() != 0) return -1;
  status = hw_read_reg(I2C_STATUS);
  if ((status & I2C_STAT_ERRORS) || !(status & I2C_STAT_DATA_SENT)) return -1;

  hw_write_reg(value | I2C_LAST, I2C_WRITE_DATA);
  i2c_wait_ready();
  return (hw_read_reg(I2C_STATUS) & I2C_STAT_ERRORS) ? -1 : 0;
}
