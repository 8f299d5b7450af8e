// Register window of the simulated board's serial bus to the PMIC. It exists
// only on the host build, where the driver kit's bus backend drives it; the
// handset reaches its bus through the vendor kit instead.
#pragma once
#include <stdint.h>

constexpr uint32_t SBI_WIN_BASE = 0xE0000000;
constexpr uint32_t SBI_WIN_SIZE = 0x100;
constexpr uint32_t SBI_WIN_ID = SBI_WIN_BASE + 0x00;        // SBI_WIN_MAGIC when a PMIC is fitted
constexpr uint32_t SBI_WIN_ADDR = SBI_WIN_BASE + 0x04;      // register number
constexpr uint32_t SBI_WIN_DATA = SBI_WIN_BASE + 0x08;      // byte to write / byte read
constexpr uint32_t SBI_WIN_CMD = SBI_WIN_BASE + 0x0C;       // starts a command
constexpr uint32_t SBI_WIN_STATUS = SBI_WIN_BASE + 0x10;    // of the last command
constexpr uint32_t SBI_WIN_BUS_TYPE = SBI_WIN_BASE + 0x14;  // 1 or 2
constexpr uint32_t SBI_WIN_CFG0 = SBI_WIN_BASE + 0x20;      // six words of the configuration record

constexpr uint32_t SBI_WIN_MAGIC = 0x53424931;

constexpr uint32_t SBI_CMD_READ = 1;
constexpr uint32_t SBI_CMD_WRITE = 2;
constexpr uint32_t SBI_CMD_GET_CONFIG = 3;  // model fills CFG0..5
constexpr uint32_t SBI_CMD_SET_CONFIG = 4;  // model takes CFG0..5

constexpr uint32_t SBI_STATUS_BUSY = 0x1;
constexpr uint32_t SBI_STATUS_ERROR = 0x2;
