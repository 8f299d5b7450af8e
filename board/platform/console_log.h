// Console log and its formatter.
//
// Conversions: %d (signed decimal), %x %X %p (eight lowercase hex digits),
// %h (four, low 16 bits), %b (two, low 8 bits), %c, %s (NULL prints
// "(null)"); no flags, widths or length modifiers. Every argument is one
// 32-bit word except %s and %p, which take a pointer; %p prints more than
// eight digits only for a pointer above 32 bits (host build). A "%" before
// any other character is sent alone and takes no argument. A line feed in
// the format goes out as carriage return, line feed; text from %s is sent
// unchanged. Output cannot fail; nothing is buffered. The routines below
// declare their format (board/platform/printf_format.h).
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "board/platform/printf_format.h"

// Level word of log_message: bits 0-15 the level, LOG_RAW prints the message
// without a prefix.
constexpr uint32_t LOG_RAW = 0x80000;
constexpr uint32_t LOG_LEVEL_MASK = 0xFFFF;

// Prefix parts of messages without LOG_RAW (log_flags).
constexpr uint32_t LOG_FLAG_FILE = 0x01;      // file path
constexpr uint32_t LOG_FLAG_FUNCTION = 0x02;
constexpr uint32_t LOG_FLAG_LINE = 0x04;
constexpr uint32_t LOG_FLAG_LEVEL = 0x10;
constexpr uint32_t LOG_FLAG_TIME = 0x20;
constexpr uint32_t LOG_FLAG_TAG = 0x40;
constexpr uint32_t LOG_FLAG_BASENAME = 0x80;  // file base name only (turns the file part on)
constexpr uint32_t LOG_FLAGS_DEFAULT = 0xF6;

// The prefix flags; LOG_FLAGS_DEFAULT, not changed at run time by the system.
extern uint32_t log_flags;

// Called once per character sent; context is what the caller gave (0 from
// the console). The result is not used by the formatter.
using ConsoleHook = int (*)(int character, void* context);

// Installs the console hook; until then every character is discarded.
void log_set_putc(ConsoleHook hook);
// The initial hook: sends nothing, returns its argument.
int log_discard_char(int character, void* context);

// Formats onto hook; returns the number of characters sent.
int fmt_format(const char* format, va_list args, ConsoleHook hook, void* context) FOTA_PRINTF_FORMAT(1, 0);
// Sends text unchanged (NULL as "(null)"); returns the characters sent.
int fmt_puts(const char* text, ConsoleHook hook, void* context);
// "0" to "9", "a" to "f" for the low four bits.
char fmt_hex_digit(uint32_t value);

// fmt_format onto the console hook with context 0; return the count.
int log_vprintf(const char* format, va_list args) FOTA_PRINTF_FORMAT(1, 0);
int log_printf(const char* format, ...) FOTA_PRINTF_FORMAT(1, 2);

// Prints the message when its level (low 16 bits) is at most the threshold
// 0: alone with LOG_RAW, otherwise behind the prefix that log_flags selects
// (time stamp, level, tag, [file:function:line]), padded to the widest
// prefix of the current 40-message window. NULL texts print "(null)".
// Always returns 0.
int log_message(uint32_t level, const char* file, int32_t line, const char* function, const char* tag,
                const char* format, ...) FOTA_PRINTF_FORMAT(6, 7);

// The system's one log call form: LOG_RAW, no prefix.
#define LOG(...) log_message(LOG_RAW, nullptr, 0, nullptr, nullptr, __VA_ARGS__)
