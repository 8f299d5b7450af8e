// Registers of the display stack's devices: MDDI host, I2C controller, the
// GPIO set-up registers the display code programs and the clock block.
#pragma once
#include <stdint.h>

// MDDI host controller.
constexpr uint32_t MDDI_BASE = 0xAD600000;
constexpr uint32_t MDDI_CMD = MDDI_BASE + 0x00;          // command
constexpr uint32_t MDDI_PRI_PTR = MDDI_BASE + 0x08;      // primary packet-list pointer, starts the list
constexpr uint32_t MDDI_SEC_PTR = MDDI_BASE + 0x0C;      // secondary packet-list pointer
constexpr uint32_t MDDI_INT = MDDI_BASE + 0x18;          // interrupt status, write 1 to clear
constexpr uint32_t MDDI_INTEN = MDDI_BASE + 0x1C;        // interrupt enable
constexpr uint32_t MDDI_REV_PTR = MDDI_BASE + 0x20;      // reverse-link buffer pointer
constexpr uint32_t MDDI_REV_SIZE = MDDI_BASE + 0x24;     // reverse-link buffer size
constexpr uint32_t MDDI_STAT = MDDI_BASE + 0x28;         // list status
constexpr uint32_t MDDI_REV_PKT_CNT = MDDI_BASE + 0x44;  // reverse packets received
constexpr uint32_t MDDI_STAT_PRI_DONE = 0x20;
constexpr uint32_t MDDI_STAT_SEC_DONE = 0x40;

constexpr uint32_t MDDI_CMD_RESET = 0x400;
constexpr uint32_t MDDI_CMD_LINK_SETUP = 0xA00;
constexpr uint32_t MDDI_CMD_POWERDOWN = 0x300;
constexpr uint32_t MDDI_CMD_LINK_ACTIVE = 0x501;
constexpr uint32_t MDDI_CMD_HIBERNATE_OFF = 0x900;
constexpr uint32_t MDDI_CMD_LINK_START = 0x700;
constexpr uint32_t MDDI_CMD_REV_ENCAP = 0xC00;
constexpr uint32_t MDDI_CMD_SEND_RTD = 0x600;

constexpr uint32_t MDDI_INT_LINK_STARTED = 0x20000;  // host start-up done
constexpr uint32_t MDDI_INT_PRI_LIST_SENT = 0x8000;
constexpr uint32_t MDDI_INT_LINK_ACTIVE = 0x2000;
constexpr uint32_t MDDI_INT_LINK_IDLE = 0x4000;
constexpr uint32_t MDDI_INT_REV_ERRORS = 0x41000;
constexpr uint32_t MDDI_INT_REV_DATA = 0x4;

// I2C controller.
constexpr uint32_t I2C_BASE = 0xACD00000;
constexpr uint32_t I2C_WRITE_DATA = I2C_BASE + 0x00;  // FIFO: 0x100 start + address, 0x200 last byte
constexpr uint32_t I2C_CLK_CTL = I2C_BASE + 0x04;     // clock setting
constexpr uint32_t I2C_STATUS = I2C_BASE + 0x08;
constexpr uint32_t I2C_READ_DATA = I2C_BASE + 0x0C;   // read to drain
constexpr uint32_t I2C_INTERFACE = I2C_BASE + 0x10;   // interface setting
constexpr uint32_t I2C_STAT_WR_FULL = 0x1;
constexpr uint32_t I2C_STAT_RD_PENDING = 0x2;
constexpr uint32_t I2C_STAT_ERRORS = 0xFC;
constexpr uint32_t I2C_STAT_BUSY = 0x100;
constexpr uint32_t I2C_STAT_ADDR_SENT = 0x700;
constexpr uint32_t I2C_STAT_DATA_SENT = 0xB00;
constexpr uint32_t I2C_STAT_BUS_HELD = 0x200;
constexpr uint32_t I2C_START = 0x100;
constexpr uint32_t I2C_LAST = 0x200;

// Clock block.
constexpr uint32_t CLK_I2C_NS = 0xAB800068;   // I2C clock
constexpr uint32_t CLK_MDDI_NS = 0xAB80008C;  // MDDI clock

// GPIO registers as the display's pin set-up splits them.
constexpr uint32_t GPIO_FUNC_SELECT = 0xABC00020;  // pin number to configure
constexpr uint32_t GPIO_FUNC = 0xABC00024;         // its function, (function x 4) & 0x3C
constexpr uint32_t GPIO_BANK1_OUT = 0xABD00400;    // GPIO 16-42 output
constexpr uint32_t GPIO_BANK1_OE = 0xABD00408;     // GPIO 16-42 output enable
constexpr uint32_t GPIO_BANK1_SELECT = 0xABD00410;
constexpr uint32_t GPIO_BANK1_FUNC = 0xABD00414;
