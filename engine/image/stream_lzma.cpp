// LZMA-alone delta streams: a 13-byte header (properties, dictionary size,
// u64 uncompressed size), then the compressed data, decoded by the engine's
// LZMA layer from an input callback that reads the delta 8192 bytes at a time.
#include "board/platform/mem_ops.h"
#include "engine/image/calc_sig.h"
#include "engine/image/image_ram.h"
#include "engine/image/stream_fill.h"
#include "engine/image/wdxg.h"
#include "engine/installer/lzma_decoder.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"

namespace {

EngineError delta_input_read(void* input, const uint8_t** buffer, uint32_t* size) {
  DeltaStream* s = static_cast<DeltaStream*>(input);
  *size = s->compressedLeft < STREAM_BUFFER_SIZE ? s->compressedLeft : STREAM_BUFFER_SIZE;
  *buffer = ram_ptr(s->lzmaIn);
  if (wdxG.error) return wdxG.error;
  // Once the compressed data is used up the size is 0: no read is made and the decoder gets an
  // empty buffer without an error.
  if (*size) {
    wdxG.error = wdxG.callbacks.readDelta(ram_ptr(s->lzmaIn), s->readOffset, *size);
    if (wdxG.error) return wdxG.error;
    if (wdxG.flags & IUF_TRACE_DELTA_READS)
      VN_Trace(wdxG.handle, "Vandrel: Read from delta. offset 0x%08x size 0x%08x sig 0x%08x\n", s->readOffset,
               *size, calc_sig(0, ram_ptr(s->lzmaIn), *size));
  }
  // A short read takes the last bytes and leaves compressedLeft at 0, so the offset, moved on by a
  // full buffer, is not used again.
  s->readOffset += STREAM_BUFFER_SIZE;
  s->compressedLeft -= *size;
  return 0;
}

}  // namespace

// Answers the uncompressed size even before the stream is opened, by reading an LZMA header for
// it. That result is not kept in total, so each call before initLzma reads again. A failure
// answers 0 as an empty stream does; callers must check wdxG.error to tell them apart.
uint32_t stream_size(uint32_t i) {
  const DeltaStream* s = &wdxG.streams[i];
  if (s->init != STREAM_LZMA || s->total || wdxG.error) return s->total;
  if (!wdxG.callbacks.readDelta) {
    wdxG.error = ENGINE_ERR_NO_READ_FUNC;
    return 0;
  }
  // compressedSize leaves out the header. A 5-byte stream less 13 wraps to 0xFFFFFFF8, above the
  // limit 0xFFFFFFF2, and so does any length from 0 to 12.
  if (s->compressedSize > 0xFFFFFFFF - 13) {
    wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return 0;
  }
  uint8_t hdr[LZMA_ALONE_HEADER_SIZE];
  wdxG.error = wdxG.callbacks.readDelta(hdr, s->start, LZMA_ALONE_HEADER_SIZE);
  if (wdxG.error) return 0;
  LzmaAloneHeader h{};
  const EngineError r = lzma_alone_parse_header(hdr, &h);
  if (r == LZMA_ALONE_EMPTY) return 0;
  if (r) wdxG.error = r;
  return r ? 0 : h.total_size;
}

EngineError initLzma(DeltaStream* s, bool whole, bool buffers, uint32_t* after) {
  s->bufSize = STREAM_BUFFER_SIZE;
  s->fill = STREAM_LZMA;
  if (!wdxG.callbacks.readDelta) return ENGINE_ERR_NO_READ_FUNC;
  if (wdxG.error) return wdxG.error;
  // A stream shorter than its header cannot be opened.
  if (s->compressedSize > 0xFFFFFFFF - 13) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  uint8_t hdr[LZMA_ALONE_HEADER_SIZE];
  wdxG.error = wdxG.callbacks.readDelta(hdr, s->start, LZMA_ALONE_HEADER_SIZE);
  if (wdxG.error) return wdxG.error;
  if (wdxG.flags & IUF_TRACE_DELTA_READS)
    VN_Trace(wdxG.handle, "Vandrel: Read from delta. offset 0x%08x size 0x%08x sig 0x%08x\n", s->start,
             LZMA_ALONE_HEADER_SIZE, calc_sig(0, hdr, LZMA_ALONE_HEADER_SIZE));
  s->readOffset = s->start + LZMA_ALONE_HEADER_SIZE;
  LzmaAloneHeader h{};
  const EngineError r = lzma_alone_parse_header(hdr, &h);
  if (r == LZMA_ALONE_EMPTY) {
    s->readPtr = s->origin = s->bufStart = s->bufEnd = 0;
    s->total = 0;
    return 1;
  }
  if (r) return wdxG.error = r;
  s->total = h.total_size;
  if (whole) {
    s->bufStart = mal_allocate(h.total_size);
    s->bufEnd = s->bufStart ? s->bufStart + h.total_size : 0;
    s->readPtr = s->origin = s->bufStart;
    // Taken before the input buffer and the decoder are allocated, so the position lies right
    // behind the decoded bytes.
    if (after) *after = mal_allocate(0);
  } else if (buffers) {
    s->bufStart = mal_allocate(STREAM_BUFFER_SIZE);
    s->bufEnd = s->bufStart ? s->bufStart + STREAM_BUFFER_SIZE : 0;
    s->readPtr = s->origin = s->bufStart;
  } else {
    // Reopening: the buffers and decoder of an earlier call are used again, and the check below
    // fails if one of them is absent.
    s->readPtr = s->origin = s->bufStart;
  }
  if (whole || buffers) {
    s->lzmaIn = s->bufStart ? mal_allocate(STREAM_BUFFER_SIZE) : 0;
    LzmaDecoder* dec = s->lzmaIn ? lzma_decoder_create() : nullptr;
    s->decoder = dec ? ram_addr(dec) : 0;
  }
  // Must be set before the decoder gets its callback, which sizes its reads from this count.
  s->compressedLeft = s->compressedSize;
  if (!s->bufStart || !s->lzmaIn || !s->decoder) {
    VN_Trace(wdxG.handle, "Vandrel: Not enough RAM for initLzma\n");
    s->decoder = 0;
    return wdxG.error = ENGINE_ERR_NO_MEMORY;
  }
  const EngineError e = lzma_decoder_init(ram_ptr<LzmaDecoder>(s->decoder), &h, delta_input_read, s);
  if (e) {
    if (e == ENGINE_ERR_NO_MEMORY) VN_Trace(wdxG.handle, "Vandrel: Not enough RAM for initLzma\n");
    s->decoder = 0;
    return wdxG.error = e;
  }
  // Decoding is left to lzma_decode_whole; a buffered stream gets its first bytes now.
  if (whole) return 0;
  lzma_fill(s);
  return wdxG.error;
}

// The stream offset of the buffer is measured from origin and only sizes the request: with total
// 10000, offset 0 asks for 8192 bytes and offset 8192 for 1808. The decoder itself carries on
// where it stopped, so fills must follow stream order.
EngineError lzma_fill(DeltaStream* s) {
  if (wdxG.error) return wdxG.error;
  const uint32_t at = s->bufStart - s->origin;
  if (at >= s->total) return 0;
  const uint32_t n = s->total - at < STREAM_BUFFER_SIZE ? s->total - at : STREAM_BUFFER_SIZE;
  uint32_t produced = 0;
  const EngineError e = lzma_decoder_decode(ram_ptr<LzmaDecoder>(s->decoder), ram_ptr(s->bufStart), n, &produced);
  // An error already left by the input callback is kept, so a failed read is not reported as a
  // decode error. Too few bytes count as a failure as well.
  if (!wdxG.error && (e || produced != n)) wdxG.error = ENGINE_ERR_LZMA_DECODE;
  return wdxG.error;
}

EngineError lzma_decode_whole(DeltaStream* s) {
  uint32_t produced = 0;
  const EngineError e =
      lzma_decoder_decode(ram_ptr<LzmaDecoder>(s->decoder), ram_ptr(s->bufStart), s->total, &produced);
  if (!wdxG.error && (e || produced != s->total)) wdxG.error = ENGINE_ERR_LZMA_DECODE;
  return wdxG.error;
}
