// The codecs of compression type 14: every compressed block finds its
// stream variant and gzip header bytes in a per-offset parameter table
// (u32 count, then {u32 key, u32 length L, L bytes} entries, little-endian).
#pragma once
#include <stdint.h>

#include "codecs/compression_stream.h"

using codec_compress_init_func = CompressionStream* (*)(uint16_t, uint32_t, uint32_t, uint32_t, uint32_t);
using codec_decompress_func = uint32_t (*)(const uint8_t*, uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*,
                                           uint8_t*, uint32_t, uint32_t, codec_alloc_func, codec_free_func, uint32_t);

constexpr uint32_t CODEC_PARAM_NOT_FOUND = 0x80080049;

void codec_param_set_callbacks(codec_compress_init_func compress_init, codec_decompress_func decompress);
// Records the old image's table (is_old non-zero) or the new one's; length
// bounds every read of the table.
void codec_param_set_table(int is_old, const uint8_t* table, uint32_t length);
// (data, length) become the StoredGzipHeader of the old or new descriptor.
void codec_param_store_header(const uint8_t* data, uint32_t length, int is_old);
// Mode 1 (compression): exact key matches only (stored key, or key with its
// two flag bits cleared). Mode 0 (decompression) also takes the entry with
// the greatest key at or below key. 0, or CODEC_PARAM_NOT_FOUND (also for
// an entry that runs past the table's end).
uint32_t codec_param_find(uint32_t key, const uint8_t** data, uint32_t* length, int is_old, int mode);
// The type-14 decompressFn: codec_decompress under the entry's flavour and
// flags (restored afterwards); CODEC_PARAM_NOT_FOUND without an entry. The
// old or new table by wdxG.decompressorFlag.
uint32_t codec_param_decompress(const uint8_t* next_in, uint8_t* out, const uint8_t* resume, const uint8_t* ext_src,
                                uint8_t* save, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t key,
                                codec_alloc_func zalloc, codec_free_func zfree, uint32_t out_size);
// The type-14 compressInitFn: null without an exact entry for key.
CompressionStream* codec_param_compress_init(uint16_t descriptor, uint32_t a, uint32_t b, uint32_t c, uint32_t key);
