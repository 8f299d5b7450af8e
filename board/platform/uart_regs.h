// Debug UART registers: three ports, offsets from the port's base.
#pragma once
#include <stdint.h>

constexpr uint32_t UART_PORT_COUNT = 3;
constexpr uint32_t UART0_BASE = 0xACA00000;
constexpr uint32_t UART1_BASE = 0xACB00000;
constexpr uint32_t UART2_BASE = 0xACC00000;

constexpr uint32_t UART_STATUS = 0x08;    // read: status; write: set-up value
constexpr uint32_t UART_TX_DATA = 0x0C;   // transmit data
constexpr uint32_t UART_COMMAND = 0x10;   // command

// Set-up registers; only their values at bring-up matter here.
constexpr uint32_t UART_SETUP_00 = 0x00;
constexpr uint32_t UART_SETUP_04 = 0x04;
constexpr uint32_t UART_SETUP_14 = 0x14;
constexpr uint32_t UART_SETUP_18 = 0x18;
constexpr uint32_t UART_SETUP_1C = 0x1C;
constexpr uint32_t UART_SETUP_20 = 0x20;
constexpr uint32_t UART_SETUP_24 = 0x24;
constexpr uint32_t UART_SETUP_28 = 0x28;
constexpr uint32_t UART_SETUP_2C = 0x2C;
constexpr uint32_t UART_SETUP_30 = 0x30;
constexpr uint32_t UART_SETUP_34 = 0x34;
constexpr uint32_t UART_SETUP_38 = 0x38;

constexpr uint32_t UART_STATUS_TX_READY = 1u << 2;  // transmitter takes a byte

constexpr uint32_t UART_CMD_RX_TX_ON = 0x05;

// uart_putc gives up on a transmitter that stays busy this many polls and
// drops the byte, so a dead UART cannot hang the update.
constexpr uint32_t UART_TX_POLL_LIMIT = 100000;
