// The head of every delta section (DeltaHeader, 22 u32, and DeltaImageInfo,
// 3 u32, all little-endian), the section table's excluded ranges, and the
// checks that update_image runs on them, in their order.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/image/sector_map.h"

constexpr uint32_t DELTA_HEAD_SIZE = 100;
constexpr uint32_t DELTA_HEADER_SIZE = 88;
constexpr uint32_t MAX_BACKUP_BUFFERS = 10000;

enum DeltaHeaderWord : uint32_t {
  DH_DELTA_SIG = 0,
  DH_DELTA_SIZE = 1,
  DH_VERSION = 2,
  DH_SCOUT_VERSION = 3,
  DH_NUM_EXCLUDED = 4,
  DH_NUM_DELTAS = 5,
  DH_NUM_BUFFERS = 6,
  DH_NUM_INTERNAL = 7,
  DH_FLAGS = 8,
  DH_FLAGS2 = 9,
  DH_OLD_OFFSET = 10,
  DH_NEW_OFFSET = 11,
  DH_OLD_SIZE = 12,
  DH_NEW_SIZE = 13,
  DH_SECTOR_SIZE = 14,
  DH_BACKUP_ALIGN = 15,
  DH_RAM_NEEDED = 16,
  DH_SCOUT_SAVE_RAM = 20,
};

struct DeltaHeader {
  uint32_t w[22];
};

// Image byte order of the last parsed header: non-zero means little-endian.
extern uint32_t ImageByteOrder;

// A new DeltaHeader (arena) from 88 bytes; merges its flag words into wdxG
// (a header never sets the caller's bits 8-26). Null with wdxG.error =
// 0x8000013B when it asks for more than 10000 buffers.
DeltaHeader* delta_parse_header(const uint8_t* bytes);
// wdxG's oldSize, newSize, oldImageSig from head bytes 88-99.
void delta_read_image_info(const uint8_t* bytes);
// The ExcludedRange table (count records and the closing one) into
// wdxG.excludedRanges; answers the position behind the records, or null
// (error set) for a range that wraps past 2^32.
const uint8_t* delta_read_excluded_ranges(const uint8_t* bytes, uint32_t count);
// Reverse format, delta size, versions, RAM, then the delta signature.
EngineError delta_check_versions(const DeltaHeader* h, const uint8_t* bytes, uint32_t max_size, uint32_t unused,
                                 uint32_t ram_size);
// 0 when the delta's CRC-32 from byte 4 to deltaSize equals deltaSig, else 0x8000013C.
EngineError delta_check_sig(const uint8_t* bytes, const DeltaHeader* h);
// Resets the per-run fields of wdxG and checks the callbacks (0x8000002B).
EngineError image_init_check();
// Reads through readSource into sectorBuffer; the result is in wdxG.error.
uint8_t* image_read_source(uint32_t offset, uint32_t length);
// 1 when the section's whole old image has its expected signature.
uint32_t image_check_source_sig();
