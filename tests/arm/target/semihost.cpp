/*
 * Reaches the debugger or emulator through ARM semihosting. Console output, file reading, the
 * command line and exit all go through one trap in call, with the operation number in r0, its
 * argument in r1 and the answer back in r0. Operations with several parameters pass the address of
 * a small block of words.
 */
#include "tests/arm/target/semihost.h"

namespace {

constexpr uint32_t SYS_OPEN = 0x01;
constexpr uint32_t SYS_CLOSE = 0x02;
constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_READ = 0x06;
constexpr uint32_t SYS_FLEN = 0x0C;
constexpr uint32_t SYS_GET_CMDLINE = 0x15;
constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t OPEN_MODE_RB = 1;

int32_t call(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  // The memory clobber makes the compiler store the argument block before the trap and reload
  // afterwards what the host wrote.
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return static_cast<int32_t>(r0);
}

uint32_t length_of(const char* s) {
  uint32_t n = 0;
  while (s[n]) n++;
  return n;
}

}  // namespace

extern "C" void semihost_exit(int status) {
  const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, static_cast<uint32_t>(status)};
  call(SYS_EXIT_EXTENDED, block);
  // Keeps the noreturn promise should the call come back.
  for (;;) {
  }
}

void semihost_write(const char* text) { call(SYS_WRITE0, text); }

int32_t semihost_read_file(const char* path, uint8_t* buffer, uint32_t room) {
  const uint32_t open_args[3] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path)), OPEN_MODE_RB,
                                 length_of(path)};
  const int32_t fd = call(SYS_OPEN, open_args);
  if (fd < 0) return -1;
  const uint32_t fd_arg[1] = {static_cast<uint32_t>(fd)};
  const int32_t size = call(SYS_FLEN, fd_arg);
  int32_t result = -1;
  // A file of exactly room bytes fits, and nothing is read from a larger one; the handle is still
  // closed below.
  if (size >= 0 && static_cast<uint32_t>(size) <= room) {
    const uint32_t read_args[3] = {static_cast<uint32_t>(fd), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)),
                                   static_cast<uint32_t>(size)};
    // SYS_READ answers the bytes not read.
    if (call(SYS_READ, read_args) == 0) result = size;
  }
  call(SYS_CLOSE, fd_arg);
  return result;
}

bool semihost_argument(char* out, uint32_t room) {
  static char line[256];
  // The second word is the buffer's size going in and the line's length coming back, so the loops
  // below take their bound from it.
  uint32_t block[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line)), sizeof(line)};
  if (call(SYS_GET_CMDLINE, block) != 0) return false;
  uint32_t i = 0;
  while (i < block[1] && line[i] && line[i] != ' ') i++;  // the program's name
  while (i < block[1] && line[i] == ' ') i++;
  uint32_t n = 0;
  while (i < block[1] && line[i] && line[i] != ' ') {
    // Keeps a byte for the NUL: with room 4, three characters fit and a fourth answers false.
    if (n + 1 >= room) return false;
    out[n++] = line[i++];
  }
  out[n] = 0;
  return n > 0;
}
