// The flat first-level page table that the reset code builds: 4096 one-MiB
// identity sections at PAGE_TABLE_BASE.
#pragma once
#include <stdint.h>

constexpr uint32_t PAGE_TABLE_ENTRIES = 4096;
// Section descriptor, domain 15, full access, uncached and unbuffered.
constexpr uint32_t SECTION_UNCACHED = 0xDF2;
// The same, cacheable write-through (C set, B clear).
constexpr uint32_t SECTION_WRITE_THROUGH = 0xDFA;
constexpr uint32_t SECTION_CB_BITS = 0xC;
// Write-through ranges: the image and main RAM from 0x1600000, and the 256 MiB
// from 0x40000000. The DMA section inside the first stays uncached.
constexpr uint32_t WT_FIRST_LOW = 22, WT_LAST_LOW = 255;
constexpr uint32_t WT_FIRST_HIGH = 1024, WT_LAST_HIGH = 1279;
constexpr uint32_t DMA_SECTION_INDEX = 25;

// Fills table[0..4095]: every entry (i << 20) | SECTION_UNCACHED, then the
// write-through ranges, then the DMA section's C and B bits cleared again.
// Runs before the MMU is on, with the stacks set up.
extern "C" void page_table_fill(uint32_t* table);
