// Fixed addresses of the handset's memory map, named once.
#pragma once
#include <stdint.h>

constexpr uint32_t IMAGE_LOAD_ADDR = 0x01600000;      // image entry, vector page
constexpr uint32_t DMA_SECTION_BASE = 0x01900000;     // uncached 1 MiB section
constexpr uint32_t DMA_SECTION_SIZE = 0x00100000;
constexpr uint32_t PAGE_TABLE_BASE = 0x050F0000;      // 4096 section entries
constexpr uint32_t STACK_TOP = 0x050F0000;            // all modes, grows down
constexpr uint32_t BUMP_MAIN_START = 0x05800000;      // main bump window
constexpr uint32_t BUMP_MAIN_LIMIT = 0x0FF00000;
constexpr uint32_t BUMP_HIGH_START = 0x40000000;      // high bump window (package)
constexpr uint32_t BUMP_HIGH_LIMIT = 0x4FF00000;
constexpr uint32_t BOOT_RECORD_LIST_START = 0x00080000;  // boot loader records
constexpr uint32_t BOOT_RECORD_LIST_END = 0x000802F4;
constexpr uint32_t BOOT_LOADER_AREA_BASE = 0x00080000;   // records and the blocks they point at
constexpr uint32_t BOOT_LOADER_AREA_SIZE = 0x00080000;
constexpr uint32_t HANDLER_WORDS_BASE = 0x00000100;   // exception handler words
constexpr uint32_t RESTART_MAGIC_ADDR = 0xFFFE7F40;   // read by the boot chain
constexpr uint32_t RESTART_REASON_ADDR = 0xFFFE7F44;
constexpr uint32_t RESET_REGISTER = 0xB800000C;       // write 1: chip reset
