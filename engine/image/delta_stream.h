// Delta streams: buffered readers of one stream of a delta section (raw,
// block-zlib or LZMA-alone), streams held whole in RAM (MemoryStream), and
// the escaped integers every sector-map and rebuild consumer reads.
//
// Readers never fail by return value: a failed read or a read past the
// stream's end leaves its code in wdxG.error (0x8000000D for data that run
// past their stream) and the callers test the error word. Destination bytes
// that could not be read are zero.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

// initLzma without a readDelta callback (not stored in wdxG.error).
constexpr EngineError ENGINE_ERR_NO_READ_FUNC = 0x80000023;

constexpr uint32_t STREAM_BUFFER_SIZE = 8192;
constexpr uint32_t ZBLOCK_SIZE = 4096;
constexpr uint32_t ZBLOCK_MAX_COMPRESSED = 4608;
constexpr uint32_t MAX_STREAMS = 7;

// Codec kinds (the fill and init functions of a stream).
enum : uint32_t { STREAM_RAW = 0, STREAM_ZBLOCK = 1, STREAM_LZMA = 2 };

// One stream reader. All fields u32 (addresses are engine addresses), so the
// record has one size on every build.
struct DeltaStream {
  uint32_t index;            // the stream's index in its section
  uint32_t compressedLeft;   // LZMA bytes not yet handed to the decoder
  uint32_t readOffset;       // delta offset of the next compressed or raw bytes
  uint32_t total;            // uncompressed size
  uint32_t readPtr;
  uint32_t origin;           // readPtr - position
  uint32_t bufStart;
  uint32_t bufEnd;
  uint32_t lzmaIn;           // LZMA input buffer
  uint32_t decoder;          // LZMA state or compressed-block buffer; non-zero once open
  uint32_t compressedSize;
  uint32_t start;            // stream start in the delta
  uint32_t blockTable;       // block-zlib: delta offset of each block, then the end
  uint32_t bufSize;
  uint32_t fill;             // codec kind
  uint32_t init;             // codec kind
};

// A stream held whole in RAM.
struct MemoryStream {
  uint32_t data;
  uint32_t size;
  uint32_t offset;
};

static_assert(sizeof(DeltaStream) == 64 && sizeof(MemoryStream) == 12, "arena records have one size");

// Opens the current section's streams: reads the StreamSection at
// wdxG.streamHead, allocates the ApplyContext, the DeltaStream array and the
// MemoryStream table; streams start at wdxG.deltaOffset.
EngineError stream_section_open();
// Records a stream (reads nothing).
void stream_init(DeltaStream* s, uint32_t offset, uint32_t length, uint32_t index);
// Makes stream i readable (whole for codec bit 7 and LZMA).
EngineError stream_open(uint32_t i);
// Stream i decoded whole into RAM, made once and kept; null on failure.
MemoryStream* stream_whole(uint32_t i);
// Uncompressed size of stream i before it is opened (an LZMA stream's
// header is read for it); 0 with the error word set when it cannot be read.
uint32_t stream_size(uint32_t i);
EngineError decompressZ(DeltaStream* s, MemoryStream* m);

void stream_read(DeltaStream* s, uint8_t* dest, uint32_t n);
uint32_t stream_read_u8(DeltaStream* s);
uint32_t stream_read_le16(DeltaStream* s);
uint32_t stream_read_le32(DeltaStream* s);
uint32_t stream_read_esc16(DeltaStream* s);
uint32_t stream_read_varint(DeltaStream* s);
int32_t stream_read_svarint(DeltaStream* s);
uint32_t stream_pos(const DeltaStream* s);
void stream_seek(DeltaStream* s, uint32_t position);
// Adds (subtracts) the next n stream bytes into buf, modulo 256.
void stream_add(DeltaStream* s, uint8_t* buf, uint32_t n);
void stream_sub(DeltaStream* s, uint8_t* buf, uint32_t n);

uint32_t mem_read_u8(MemoryStream* m);
uint32_t mem_read_le16(MemoryStream* m);
uint32_t mem_read_le32(MemoryStream* m);
uint32_t mem_read_esc16(MemoryStream* m);
uint32_t mem_read_varint(MemoryStream* m);
int32_t mem_read_svarint(MemoryStream* m);
inline uint32_t mem_pos(const MemoryStream* m) { return m->offset; }

// Zigzag form of the signed escaped integers: 0, 1, 2, 3 -> 0, -1, 1, -2.
inline int32_t zigzag_decode(uint32_t v) {
  return (v & 1) ? -static_cast<int32_t>((v >> 1) + 1) : static_cast<int32_t>(v >> 1);
}

// Sets up the RAM copy area of the current section (RamCopyArea).
EngineError ram_copy_area_setup(uint32_t resume_point);
