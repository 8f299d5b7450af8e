// Host build: the device's bus is the simulated board's register window.
#include "board/platform/delay.h"
#include "board/platform/hw_access.h"
#include "board/platform/mem_ops.h"
#include "board/pmic/sbi_backend.h"
#include "board/pmic/sbi_window_regs.h"

namespace {

// delay_us(1) lasts (4 x 1) / 125 + 1 = 1 tick of 31.25 us, so 100 polls take about 3 ms before
// the command counts as failed.
constexpr uint32_t kBusyPolls = 100;  // 1 us apart

// Starts a command and waits for it; 0 or DAL_ERROR.
int32_t run_command(uint32_t cmd) {
  hw_write_reg(cmd, SBI_WIN_CMD);
  for (uint32_t i = 0; i < kBusyPolls; i++) {
    const uint32_t status = hw_read_reg(SBI_WIN_STATUS);
    // The error bit is judged once busy has cleared, not while the command runs.
    if ((status & SBI_STATUS_BUSY) == 0) return (status & SBI_STATUS_ERROR) ? DAL_ERROR : DAL_SUCCESS;
    delay_us(1);
  }
  return DAL_ERROR;
}

}  // namespace

bool sbi_backend_present() { return hw_read_reg(SBI_WIN_ID) == SBI_WIN_MAGIC; }

int32_t sbi_backend_bus_type(uint32_t* out) {
  *out = hw_read_reg(SBI_WIN_BUS_TYPE);
  return DAL_SUCCESS;
}

int32_t sbi_backend_get_config(SbiBusConfig* cfg) {
  const int32_t r = run_command(SBI_CMD_GET_CONFIG);
  // Returning here leaves the caller's record untouched when the command fails.
  if (r != DAL_SUCCESS) return r;
  uint32_t words[6];
  // Six words at offsets 0 to 20 make up the 24-byte record.
  for (uint32_t i = 0; i < 6; i++) words[i] = hw_read_reg(SBI_WIN_CFG0 + 4 * i);
  mem_copy(cfg, words, sizeof(words));
  return DAL_SUCCESS;
}

int32_t sbi_backend_set_config(const SbiBusConfig* cfg) {
  uint32_t words[6];
  mem_copy(words, cfg, sizeof(words));
  // The words must be in the window before the command starts, since the command takes no other
  // arguments.
  for (uint32_t i = 0; i < 6; i++) hw_write_reg(words[i], SBI_WIN_CFG0 + 4 * i);
  return run_command(SBI_CMD_SET_CONFIG);
}

int32_t sbi_backend_read(uint32_t reg, uint8_t* out) {
  hw_write_reg(reg, SBI_WIN_ADDR);
  const int32_t r = run_command(SBI_CMD_READ);
  // On failure *out keeps its old value.
  if (r == DAL_SUCCESS) *out = static_cast<uint8_t>(hw_read_reg(SBI_WIN_DATA));
  return r;
}

int32_t sbi_backend_write(uint32_t reg, uint8_t value) {
  // Address and data go in first; writing the command register starts the transfer.
  hw_write_reg(reg, SBI_WIN_ADDR);
  hw_write_reg(value, SBI_WIN_DATA);
  return run_command(SBI_CMD_WRITE);
}
