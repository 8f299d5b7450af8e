// Console log and its formatter. Conversions: %b %c %d %h %s %x %X %p, no
// widths or flags; every argument is one 32-bit word except %s and %p,
// which take a pointer.
#pragma once
#include <stdarg.h>
#include <stdint.h>

constexpr uint32_t LOG_RAW = 0x80000;

using ConsoleHook = int (*)(int character, void* context);

void log_set_putc(ConsoleHook hook);
int log_discard_char(int character, void* context);
int fmt_format(const char* format, va_list args, ConsoleHook hook, void* context);
int fmt_puts(const char* text, ConsoleHook hook, void* context);
char fmt_hex_digit(uint32_t value);
int log_vprintf(const char* format, va_list args);
int log_printf(const char* format, ...);
int log_message(uint32_t level, const char* file, int32_t line, const char* function, const char* tag,
                const char* format, ...);

// The system's one log call form: LOG_RAW, no prefix.
#define LOG(...) log_message(LOG_RAW, nullptr, 0, nullptr, nullptr, __VA_ARGS__)
