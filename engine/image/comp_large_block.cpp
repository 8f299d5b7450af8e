#include "engine/image/comp_large_block.h"

#include "board/platform/mem_ops.h"
#include "engine/image/comp_read_range.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"

namespace {

constexpr int STREAM_OK = 0;
constexpr int STREAM_END = 1;

uint32_t align4(uint32_t a) { return (a + 3) & ~3u; }
uint32_t sector_start(uint32_t k) { return ram_ptr<SectorRecord>(wdxG.sectorRecordTable[k])->w[3]; }

// The new sector whose uncompressed range holds position u.
uint32_t sector_of(uint32_t u) {
  const uint32_t n = wdxG.sectorMap->newCount;
  uint32_t k = 0;
  while (k + 1 < n && sector_start(k + 1) <= u) k++;
  return k;
}

}  // namespace

EngineError comp_compress_large_block(CompImageDesc* N, const CompChunk* c, uint32_t b, uint32_t p, uint32_t u,
                                      uint32_t L, uint8_t* out, uint32_t room, uint32_t span_reserve,
                                      uint32_t* produced) {
  *produced = 0;
  if (wdxG.error) return wdxG.error;
  const uint32_t* entries = comp_block_entries(c);
  const uint32_t E = entries[b] & BLOCK_OFFSET_MASK;
  if (E < p) return image_fail(ENGINE_ERR_CORRUPT_DATA);
  const uint32_t want = E - p;
  const int32_t entry = comp_codec_entry(c->type);
  if (entry < 0) return image_fail(ENGINE_ERR_UNSUPPORTED_COMPRESSION);
  const uint32_t S = wdxG.sectorSz;
  const uint32_t n = wdxG.sectorMap->newCount;
  ApplyContext* A = wdxG.apply;
  // One stream for the whole block, at an 8-aligned high end.
  const uint32_t release = mal_allocate_from_end(0);
  if ((release & 7) && !mal_allocate_from_end(4)) return image_fail(ENGINE_ERR_NO_MEMORY);
  CompressionStream* stream = comp_codecs.compressInitFn[entry](c->type, 0, 0, 0, c->compOffset);
  if (!stream) {
    mal_set_free_finish(release);
    return image_fail(ENGINE_ERR_NO_MEMORY);
  }
  const uint32_t hi = mal_allocate_from_end(0);
  auto done = [&](EngineError r) {
    comp_codecs.compressEndFn[entry](stream);
    mal_set_free_finish(release);
    return r ? image_fail(r) : wdxG.error;
  };
  const uint32_t blockEnd = u + L;
  uint8_t* optr = out;
  uint8_t* in = nullptr;
  uint8_t* carriedAt = nullptr;
  uint32_t carried = 0;  // input bytes [u, u + carried) the compressor has not taken yet
  uint32_t P = p;        // compressed position of the next regenerated part
  uint32_t m = sector_of(u);
  for (;;) {
    uint8_t* next = ram_ptr(align4(ram_addr(optr) + room));
    if (carried) mem_move(next, carriedAt, carried);
    in = next;
    if (static_cast<uint64_t>(ram_addr(in)) + span_reserve > hi) return done(ENGINE_ERR_NO_MEMORY);
    const uint32_t fits = hi - span_reserve - ram_addr(in);
    if (blockEnd - u <= fits) break;
    // The piece ends at the start of the first sector from m on whose end
    // lies beyond what fits.
    const uint64_t a = static_cast<uint64_t>(u) + fits - 3;
    uint32_t k = m;
    while (k + 1 < n && sector_start(k + 1) <= a) k++;
    const uint32_t pieceEnd = sector_start(k) < blockEnd ? sector_start(k) : blockEnd;
    if (pieceEnd <= u + carried) return done(ENGINE_ERR_NO_MEMORY);
    A->base = ram_addr(in) - u;
    if (comp_read_range(N, P, u + carried, pieceEnd, c, entries + b, in + carried)) return done(0);
    const uint32_t gap = static_cast<uint32_t>(in - optr);
    const uint32_t left = want - *produced;
    uint32_t got = 0, used = 0;
    const int r = comp_codecs.compressFn[entry](stream, in, optr, gap < left ? gap : left, pieceEnd - u, &got, &used, 0);
    if (r < 0 || used > pieceEnd - u) return done(ENGINE_ERR_CORRUPT_DATA);
    *produced += got;
    optr += got;
    carriedAt = in + used;
    carried = pieceEnd - u - used;
    u += used;
    P = static_cast<uint32_t>(static_cast<uint64_t>(S) * k);
    m = k;
  }
  // The rest of the block, and the stream's end.
  A->base = ram_addr(in) - u;
  if (comp_read_range(N, P, u + carried, blockEnd, c, entries + b, in + carried)) return done(0);
  const uint32_t left = want - *produced;
  const uint32_t gapEnd = static_cast<uint32_t>(in - optr);
  // One byte beyond the recorded length lets a raw stream that fills it be
  // seen closed; the input area bounds the output.
  const uint32_t outSize = left < gapEnd ? left + 1 : gapEnd;
  uint32_t got = 0, used = 0;
  const int r = comp_codecs.compressFn[entry](stream, in, optr, outSize, blockEnd - u, &got, &used, 1);
  const bool closed = r == STREAM_END || (r == STREAM_OK && outSize == left);
  if (r < 0 || !closed || used != blockEnd - u || got != left) {
    VN_Trace(wdxG.handle,
             "Vandrel: recompressed block mismatch. chunk 0x%08x block 0x%08x produced 0x%08x of 0x%08x\n",
             c->compOffset, b, *produced + got, want);
    return done(ENGINE_ERR_CORRUPT_DATA);
  }
  *produced += got;
  return done(0);
}
