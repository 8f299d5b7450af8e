// Block-zlib delta streams: u32 total size S, ceil(S / 4096) u16 compressed
// lengths, then the blocks, each inflated on its own into the 4096-byte
// buffer, so that the stream can be entered at any block.
#include "board/platform/mem_ops.h"
#include "engine/image/image_ram.h"
#include "board/platform/le_bytes.h"
#include "engine/image/stream_fill.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

// The block inflate of the compression codecs (codecs/codec_glue.h): the
// bytes written to out, at most out_size, or 0xFFFFFFFF. Weak until the
// codecs are linked; without them block-zlib streams are refused.
using CodecAllocFn = uint32_t (*)(uint32_t size);
using CodecFreeFn = void (*)(uint32_t position);
uint32_t codec_decompress(const uint8_t* next_in, uint8_t* out, const uint8_t* resume, const uint8_t* ext_src,
                          uint8_t* save, uint8_t* side, uint8_t* window, uint32_t avail_in, uint32_t key,
                          CodecAllocFn zalloc, CodecFreeFn zfree, uint32_t out_size) __attribute__((weak));

EngineError zblock_init(DeltaStream* s, bool buffers) {
  s->bufSize = ZBLOCK_SIZE;
  if (wdxG.error) return wdxG.error;
  if (!codec_decompress) return wdxG.error = ENGINE_ERR_UNSUPPORTED_COMPRESSION;
  if (buffers) {
    s->decoder = mal_allocate(ZBLOCK_MAX_COMPRESSED);
    s->bufStart = mal_allocate(ZBLOCK_SIZE);
    if (wdxG.error) return wdxG.error;
    s->bufEnd = s->bufStart + ZBLOCK_SIZE;
    s->readPtr = s->origin = s->bufStart;
  }
  // The head is read into free RAM at the low end without reserving it.
  uint8_t* head = ram_ptr(mal_allocate(0));
  if (mal_allocate_from_end(0) - mal_allocate(0) < 512) return wdxG.error = ENGINE_ERR_NO_MEMORY;
  wdxG.error = wdxG.callbacks.readDelta(head, s->start, 512);
  if (wdxG.error) return wdxG.error;
  const uint32_t total = get_le32(head);
  const uint32_t n = total / ZBLOCK_SIZE + (total % ZBLOCK_SIZE ? 1 : 0);
  s->total = total;
  const uint32_t tableAddr = mal_allocate_from_end((n + 1) * 4);
  if (!tableAddr) return wdxG.error;
  s->blockTable = tableAddr;
  if (2 * n + 4 > 512) {
    if (mal_allocate_from_end(0) - mal_allocate(0) < 2 * n + 4) return wdxG.error = ENGINE_ERR_NO_MEMORY;
    wdxG.error = wdxG.callbacks.readDelta(head + 512, s->start + 512, 2 * n - 508);
    if (wdxG.error) return wdxG.error;
  }
  uint32_t* table = ram_ptr<uint32_t>(tableAddr);
  uint32_t at = s->start + 4 + 2 * n;
  for (uint32_t i = 0; i < n; i++) {
    table[i] = at;
    at += get_le16(head + 4 + 2 * i);
  }
  table[n] = at;
  return zblock_fill(s);
}

EngineError zblock_fill(DeltaStream* s) {
  if (wdxG.error) return wdxG.error;
  const uint32_t at = s->bufStart - s->origin;
  if (at >= s->total) return 0;
  const uint32_t i = at / ZBLOCK_SIZE;
  const uint32_t* table = ram_ptr<uint32_t>(s->blockTable);
  const uint32_t len = table[i + 1] - table[i];
  // A block longer than its buffer is corrupt data, not a read to make.
  if (len > ZBLOCK_MAX_COMPRESSED) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  wdxG.error = wdxG.callbacks.readDelta(ram_ptr(s->decoder), table[i], len);
  if (wdxG.error) return wdxG.error;
  const uint32_t want = s->total - at < ZBLOCK_SIZE ? s->total - at : ZBLOCK_SIZE;
  // The output buffer is its own window; the inflate may not write past it.
  const uint32_t got = codec_decompress(ram_ptr(s->decoder), ram_ptr(s->bufStart), nullptr, nullptr, nullptr,
                                        nullptr, ram_ptr(s->bufStart), len, at, nullptr, nullptr, ZBLOCK_SIZE);
  if (got != want) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  return wdxG.error;
}
