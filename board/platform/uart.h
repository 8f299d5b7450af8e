// Debug UART ports 0 to 2; port 2 carries the console.
#pragma once
#include <stdint.h>

uint32_t uart_debug_port();
void uart_init(uint32_t port);
// Sends one byte unchanged; the console hook (context ignored).
int uart_putc(int character, void* context);
