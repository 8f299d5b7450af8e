/*
 * Brings up one of three serial ports and sends bytes on it by polling. The current port's base
 * address is shared state: uart_init chooses it and uart_putc uses it. Run uart_init first,
 * because its last command turns the transmitter on.
 */
#include "board/platform/uart.h"

#include "board/platform/delay.h"
#include "board/platform/hw_access.h"
#include "board/platform/uart_regs.h"

namespace {

constexpr uint32_t PORT_BASE[UART_PORT_COUNT] = {UART0_BASE, UART1_BASE, UART2_BASE};

uint32_t uart_base = UART0_BASE;

struct RegValue {
  uint32_t offset;
  uint32_t value;
};

void write_commands(const uint32_t* commands, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) hw_write_reg(commands[i], uart_base + UART_COMMAND);
}

void write_setup(const RegValue* regs, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) hw_write_reg(regs[i].value, uart_base + regs[i].offset);
}

}  // namespace

uint32_t uart_debug_port() { return 2; }

void uart_init(uint32_t port) {
  // An unknown port number leaves the base alone, but the whole sequence below still runs on the
  // current port.
  if (port < UART_PORT_COUNT) uart_base = PORT_BASE[port];

  // The chip's bring-up sequence: commands, dividers, more commands, then
  // the mode registers; values and order are fixed, each write reaches the
  // port before the next (hw_write_reg drains the write buffer).
  constexpr uint32_t reset_commands[] = {0x0A, 0x30, 0x10, 0x20};
  write_commands(reset_commands, 4);
  // 100 waits of 33 ticks are 3300 ticks, about 103 ms at 32000 Hz.
  delay_ms(100);

  constexpr RegValue dividers[] = {
      {UART_SETUP_28, 0xC0}, {UART_SETUP_2C, 0xB2}, {UART_SETUP_30, 0x7D}, {UART_SETUP_34, 0x1C}};
  write_setup(dividers, 4);

  constexpr uint32_t clear_commands[] = {0x10, 0x20, 0x30, 0x40, 0x70, 0xD0};
  write_commands(clear_commands, 6);

  // UART_SETUP_20 appears twice, 0x73 and later 0, so the entries must not be sorted or merged.
  constexpr RegValue modes[] = {
      {UART_SETUP_18, 0x7BF}, {UART_SETUP_14, 0},    {UART_SETUP_20, 0x73}, {UART_SETUP_1C, 0x0A},
      {UART_SETUP_20, 0},     {UART_STATUS, 0xCC},   {UART_SETUP_38, 0},    {UART_SETUP_24, 0x1E},
      {UART_SETUP_00, 0x10},  {UART_SETUP_04, 0x34}};
  write_setup(modes, 10);
  delay_ms(100);

  hw_write_reg(UART_CMD_RX_TX_ON, uart_base + UART_COMMAND);
  delay_ms(100);
}

int uart_putc(int character, void* context) {
  for (uint32_t polls = 0; (hw_read_reg(uart_base + UART_STATUS) & UART_STATUS_TX_READY) == 0; polls++)
    if (polls >= UART_TX_POLL_LIMIT) return -1;
  // Just the low 8 bits are sent: 0x141 transmits 0x41, yet the caller gets 0x141 back.
  hw_write_reg(static_cast<uint8_t>(character), uart_base + UART_TX_DATA);
  return character;
}
