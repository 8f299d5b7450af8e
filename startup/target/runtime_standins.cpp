// The C run-time services that the linked libraries (zlib, liblzma) ask for
// and the handset image does not offer. The firmware has no heap: every
// allocation goes through the engine's allocator, so a call that reaches
// malloc and co. is a fault and ends on the fatal path, as does a stack
// guard found overwritten.
#include <stddef.h>
#include <stdint.h>

#include "agent/fatal_hooks.h"

extern "C" {

void* malloc(size_t) { fatal_error(FATAL_HEAP_ALLOCATION); }
void* calloc(size_t, size_t) { fatal_error(FATAL_HEAP_ALLOCATION); }
void* realloc(void*, size_t) { fatal_error(FATAL_HEAP_ALLOCATION); }

// free(NULL) is defined to do nothing; anything else was never allocated here.
void free(void* p) {
  if (p) fatal_error(FATAL_HEAP_ALLOCATION);
}

// No entropy source exists at reset: a terminator canary (NUL, LF, CR and
// 0xFF) stops the string and line copies that overrun buffers.
uintptr_t __stack_chk_guard = 0x000A0DFFu;

[[noreturn]] void __stack_chk_fail() { fatal_error(FATAL_STACK_SMASHED); }

}  // extern "C"
