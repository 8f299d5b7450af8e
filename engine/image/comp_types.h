// Compressed image sections: the compression types a section's DeltaFlags
// name, the codec table every chunk reaches the codecs through, and
// comp_set_type, which fills the table for a type.
#pragma once
#include <stdint.h>

#include "codecs/comp_image_desc.h"
#include "codecs/compression_stream.h"
#include "engine/engine_error.h"

// CompressionType: DeltaFlags bits 0-3.
enum CompressionType : uint32_t {
  COMP_NONE = 0,
  COMP_CORE = 1,
  COMP_ROFS = 2,
  COMP_CRAMFS = 3,
  COMP_SQUASHFS = 4,
  COMP_EXTCOMP = 5,
  COMP_ZIMAGE = 6,
  COMP_BYTEPAIR = 7,
  COMP_LZMA = 10,
  COMP_PKZIP = 11,
  COMP_YAFFS2 = 12,
  COMP_PARAM = 14,
};

// Masks of 1 << type: the zlib codecs, zlib with the cramfs fix-up, the
// parameter-table codecs.
constexpr uint32_t COMP_MASK_ZLIB = 0x852;
constexpr uint32_t COMP_MASK_CRAMFS = 0x8;
constexpr uint32_t COMP_MASK_PARAM = 0x4000;

// The type's name in the log ("valid but not updated!" for the unnamed ones).
const char* comp_type_name(uint32_t type);
// 1 when comp_set_type installs codecs for the type, else 0 (always 0 in a
// program linked without the codecs).
int comp_type_has_codecs(uint32_t type);

using CompDecompressFn = uint32_t (*)(const uint8_t* in, uint8_t* out, const uint8_t* resume, const uint8_t* ext_src,
                                      uint8_t* save, uint8_t* side, uint8_t* window, uint32_t in_len, uint32_t key,
                                      codec_alloc_func zalloc, codec_free_func zfree, uint32_t out_size);
using CompCompressFn = int (*)(CompressionStream* stream, const uint8_t* in, uint8_t* out, uint32_t out_size,
                               uint32_t in_size, uint32_t* out_used, uint32_t* in_used, int finish);
using CompCompressEndFn = void (*)(CompressionStream* stream);
using CompCompressInitFn = CompressionStream* (*)(uint16_t descriptor, uint32_t, uint32_t, uint32_t, uint32_t key);
// (offset, length, base, chunk, mode 0-4, descriptor) -> offset.
using ChunkFixupFn = uint32_t (*)(uint32_t off, uint32_t len, uint8_t* base, const CompChunk* chunk, uint32_t mode,
                                  const CompImageDesc* descriptor);

constexpr uint32_t CODEC_TABLE_ENTRIES = 8;
// The one entry this system fills; every chunk is expected to select it.
constexpr uint32_t CODEC_ENTRY = 6;

struct CodecTable {
  CompDecompressFn decompressFn[CODEC_TABLE_ENTRIES];
  CompCompressFn compressFn[CODEC_TABLE_ENTRIES];
  CompCompressEndFn compressEndFn[CODEC_TABLE_ENTRIES];
  CompCompressInitFn compressInitFn[CODEC_TABLE_ENTRIES];
  ChunkFixupFn chunkFixupFn;
};

extern CodecTable comp_codecs;

// The entry of a chunk's CompressionDescriptor (its low five bits), or -1
// when that entry has no codecs: a chunk that selects it is refused.
int32_t comp_codec_entry(uint16_t descriptor);

// Returns its first argument and does nothing else.
uint32_t chunk_fixup_none(uint32_t off, uint32_t len, uint8_t* base, const CompChunk* chunk, uint32_t mode,
                          const CompImageDesc* descriptor);

// Installs the zlib codecs in entry 6 and selects the flavour from the
// descriptor's StoredGzipHeader (none without a descriptor).
void codec_install_zlib(const CompImageDesc* descriptor);

// Fills the codec table for the type: 0, or 0x8000012E (also in
// wdxG.error) for an unsupported type, traced as "unsupported compression
// type" whatever the trace flags. Sets the work size to 32768 and *align to 1.
EngineError comp_set_type(uint32_t type, uint32_t* align, CompImageDesc* descriptor);
