// Semihosting calls of the ARM check programs (the emulator serves them):
// console output, files of the working directory, exit with a status.
#pragma once
#include <stdint.h>

extern "C" [[noreturn]] void semihost_exit(int status);
void semihost_write(const char* text);
// Reads the whole file `path` into buffer: its size, or -1 when it cannot
// be opened or read, or does not fit `room`.
int32_t semihost_read_file(const char* path, uint8_t* buffer, uint32_t room);
// The program's first argument (NUL-terminated in out): false when there is
// none or it does not fit.
bool semihost_argument(char* out, uint32_t room);
