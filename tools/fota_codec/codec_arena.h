// A host stand-in for the engine arena the codecs allocate from:
// mal_allocate / mal_allocate_from_end / mal_set_free_finish over 8 MiB of
// the simulated main bump window (bus addresses equal pointers there).
#pragma once
#include <stdint.h>

// Maps the window on first use and resets both ends; the arena is filled
// with a non-zero pattern so that codecs relying on zeroed memory show it.
// Under the address sanitizer, blocks from the high end are fenced by
// poisoned red zones and released memory is poisoned.
void arena_reset();
// The current high and low ends (engine addresses).
uint32_t arena_finish();
uint32_t arena_start();
