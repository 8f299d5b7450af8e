// Debug UART ports 0 to 2; port 2 carries the console.
#pragma once
#include <stdint.h>

// The console's port: 2.
uint32_t uart_debug_port();
// Makes port 0, 1 or 2 current (any other value keeps the current port,
// initially 0) and brings it up; waits about 300 ms in all.
void uart_init(uint32_t port);
// The console hook (context ignored): sends one byte unchanged on the current
// port once its transmitter is ready. Returns the character, or -1 when the
// transmitter stayed busy for UART_TX_POLL_LIMIT polls and the byte was dropped.
int uart_putc(int character, void* context);
