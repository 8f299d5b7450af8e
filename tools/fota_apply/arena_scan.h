// The engine arena's high-water mark from the bytes the engine actually
// wrote: the arena is filled with a word pattern before the run and scanned
// after it. The two ends of the arena grow towards each other, so the bytes
// never written form one stretch in the middle; the high-water mark is the
// arena less the longest stretch of words that still hold the pattern.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t ARENA_FILL_WORD = 0xDEADBEEF;

void arena_fill(uint32_t* words, size_t count, uint32_t fill = ARENA_FILL_WORD);

// Bytes of a `count`-word arena outside its longest untouched stretch. A
// word counts as untouched when it holds `fill` or the value the engine's
// RAM test leaves in free RAM (1234, or 4321 in its first word).
uint32_t arena_high_water(const uint32_t* words, size_t count, uint32_t fill = ARENA_FILL_WORD);
