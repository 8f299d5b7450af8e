#include "engine/image/comp_read_range.h"

#include "board/platform/le_bytes.h"
#include "board/platform/mem_ops.h"
#include "codecs/codec_glue.h"
#include "engine/image/block_cache.h"
#include "engine/image/comp_pending.h"
#include "engine/image/comp_readers.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

constexpr uint32_t RUNS_TO_END = 0xFFFFFFFF;
// A checkpoint record the decoder writes: u16 length + the rest.
constexpr uint32_t INFLATE_CHECKPOINT_ROOM = INFLATE_CHECKPOINT_MAX;

// Sector s holds new data on flash: written at an earlier order position.
// A dry run writes nothing: its new data are always regenerated.
bool written(const CompImageDesc* N, uint32_t s) {
  if (wdxG.op == OP_DRY_RUN) return false;
  if (s >= N->sectorCount) return true;
  const uint32_t pos = wdxG.orderOfSector[s];
  return pos != 0xFFFF && (wdxG.resumePoint & 0xFFFF) / 2 > pos;
}

uint32_t block_start(const CompChunk* c, uint32_t b) {
  if (b == 0) return comp_codecs.chunkFixupFn(c->compOffset, 0, nullptr, c, 4, nullptr);
  return comp_block_entries(c)[b - 1] & BLOCK_OFFSET_MASK;
}

// Uncompressed extent [bs, be) of block b.
void block_extent(const CompChunk* c, uint32_t b, uint64_t* bs, uint64_t* be) {
  const uint64_t end = static_cast<uint64_t>(c->uncompOffset) + c->uncompSize;
  if (c->blockSize == SINGLE_BLOCK) {
    *bs = c->uncompOffset;
    *be = end;
    return;
  }
  *bs = c->uncompOffset + static_cast<uint64_t>(b) * c->blockSize;
  *be = *bs + c->blockSize < end ? *bs + c->blockSize : end;
}

// A PendingState: u16 L, checkpoint, t carried bytes, t; then u16 W and
// the captured window bytes.
uint32_t carried_count(const uint8_t* st) { return st[1 + get_le16(st)]; }
const uint8_t* carried_bytes(const uint8_t* st) { return st + 1 + get_le16(st) - carried_count(st); }
bool has_checkpoint(const uint8_t* st) { return get_le16(st) > carried_count(st) + 1u; }

// Where N's window ends in the new uncompressed stream: it holds the 32 KiB
// of new data in front of `end` in order.
struct NewWindow {
  const CompImageDesc* d;
  uint32_t window;
  uint64_t end;
};
NewWindow new_window{nullptr, 0, 0};

// Brings N's window up to position need, the call's output standing at
// [from, need) (in two pieces: a at [from, split), b behind it). False when
// the history in front of need is not known: the window does not end inside
// the output, the output is shorter than the window and does not reach back
// to the block's start bs.
bool window_reach(const CompImageDesc* N, uint64_t from, uint64_t bs, uint64_t need, const uint8_t* a, uint64_t split,
                  const uint8_t* b) {
  uint8_t* window = ram_ptr(N->window);
  const uint32_t wsize = wdxG.compWorkSize ? wdxG.compWorkSize : 0x8000;
  const bool same = new_window.d == N && new_window.window == N->window;
  if (same && new_window.end == need) return true;
  uint64_t start = from;
  if (same && new_window.end >= from && new_window.end < need) {
    start = new_window.end;
  } else if (from > bs && need - from < wsize) {
    return false;
  }
  if (start < split) {
    const uint64_t n = split - start;
    const uint64_t take = n < wsize ? n : wsize;
    comp_window_append(window, wsize, a + (split - from) - take, static_cast<uint32_t>(take));
  }
  const uint64_t s2 = start > split ? start : split;
  if (s2 < need) comp_window_append(window, wsize, b + (s2 - split), static_cast<uint32_t>(need - s2));
  new_window = {N, N->window, need};
  return true;
}

// The recording of new sector k's PendingState in N's store: the
// decoder's checkpoint, then the carried bytes and their count, W = 0 (the
// new image's history stays in N's window).
struct Recording {
  uint8_t* ck = nullptr;  // checkpoint buffer at the store cursor, or null
  uint32_t sector = 0;
};

// Read-back of written part [x, end) decoded block by block from compressed
// position P. out_start: the call's first output byte (its bytes feed the
// window at a resume).
EngineError read_back_blocks(CompImageDesc* N, uint32_t P, uint32_t x, const CompRangePart& part, const CompChunk* c,
                             const uint32_t*& e, uint8_t* out, uint8_t* room_end, uint8_t* out_start, uint32_t from) {
  const uint64_t S = wdxG.sectorSz;
  const uint32_t* entries = comp_block_entries(c);
  const uint32_t nb = comp_chunk_blocks(c);
  const int32_t entry = comp_codec_entry(c->type);
  if (entry < 0) return image_fail(ENGINE_ERR_UNSUPPORTED_COMPRESSION);
  uint32_t* pending = comp_pending(N);
  uint8_t* window = ram_ptr(N->window);
  const uint32_t cb = wdxG.cacheBlockSize ? wdxG.cacheBlockSize : wdxG.sectorSz;
  Recording rec;
  if (part.record) {
    const uint32_t roomLeft = N->storeEnd > N->storeCursor ? N->storeEnd - N->storeCursor : 0;
    if (roomLeft < INFLATE_CHECKPOINT_ROOM + 8) return image_fail(ENGINE_ERR_CORRUPT_DATA);
    rec.ck = ram_ptr(N->storeCursor);
    rec.sector = part.record;
    put_le16(rec.ck, 0);
  }
  uint64_t u = x;
  uint32_t q = P;
  while (u < part.end) {
    const uint32_t b = static_cast<uint32_t>(e - entries);
    if (b >= nb) return image_fail(ENGINE_ERR_CORRUPT_DATA);
    uint64_t bs = 0, be = 0;
    block_extent(c, b, &bs, &be);
    const uint32_t E = *e & BLOCK_OFFSET_MASK;
    const uint64_t inEnd = part.compEnd != RUNS_TO_END && part.compEnd < E ? part.compEnd : E;
    const uint32_t q4 = q & ~3u;
    const uint32_t a = q & 3;
    if (inEnd <= q || u < bs || u >= be) return image_fail(ENGINE_ERR_CORRUPT_DATA);
    const uint32_t inLen = static_cast<uint32_t>(inEnd - q4);
    const uint32_t mark = mal_allocate_from_end(0);
    uint8_t* in = BlockCacheSpare;
    if (inLen > cb || !in) {
      const uint32_t at = mal_allocate_from_end(inLen);
      if (!at) return image_fail(ENGINE_ERR_NO_MEMORY);
      in = ram_ptr(at);
    }
    if (const EngineError r = wdxG.callbacks.readSource(q4, in, inLen)) {
      mal_set_free_finish(mark);
      return image_fail(r);
    }
    const uint64_t k = q4 / S;
    const bool atSector = a == 0 && q4 == S * k;
    const uint8_t* st = atSector && k != 0 && k < N->sectorCount && pending[k] ? ram_ptr(pending[k]) : nullptr;
    // At most this many bytes come out of the block from u on (the part's
    // end may lie inside the last one, plus its carried bytes).
    const uint64_t most = be - u;
    uint8_t* dst = out;
    uint32_t tmp = 0;
    if (most > static_cast<uint64_t>(room_end - out)) {
      tmp = mal_allocate_from_end(static_cast<uint32_t>(most) + 4);
      if (!tmp) {
        mal_set_free_finish(mark);
        return image_fail(ENGINE_ERR_NO_MEMORY);
      }
      dst = ram_ptr(tmp);
    }
    uint32_t t = 0;
    uint64_t got = 0;
    if (*e & (BLOCK_RAW | BLOCK_STORED)) {
      if (st) {
        t = carried_count(st);
        mem_copy(dst, carried_bytes(st), t);
      }
      const uint64_t fill = be - u;
      if (t + static_cast<uint64_t>(inLen - a) > fill) {
        mal_set_free_finish(mark);
        return image_fail(ENGINE_ERR_CORRUPT_DATA);
      }
      mem_set(dst + t, 0xFF, static_cast<uint32_t>(fill - t));
      mem_copy(dst + t, in + a, inLen - a);
      got = t + static_cast<uint64_t>(inLen - a);
    } else {
      const uint32_t bq = block_start(c, b);
      const uint32_t outRoom = static_cast<uint32_t>(most);
      uint32_t r = 0;
      if (q == bq) {
        r = comp_codecs.decompressFn[entry](in + a, dst, nullptr, nullptr, rec.ck, nullptr, nullptr, inLen - a, q4,
                                            mal_allocate_from_end, mal_set_free_finish, outRoom);
      } else {
        // Entered inside the block at a sector start: from that sector's
        // state, the history standing in N's window.
        if (!st || !has_checkpoint(st)) {
          mal_set_free_finish(mark);
          return image_fail(ENGINE_ERR_CORRUPT_DATA);
        }
        t = carried_count(st);
        mem_copy(dst, carried_bytes(st), t);
        if (t > outRoom || !window_reach(N, from, bs, u + t, out_start, u, dst)) {
          mal_set_free_finish(mark);
          return image_fail(ENGINE_ERR_CORRUPT_DATA);
        }
        r = comp_codecs.decompressFn[entry](in, dst + t, st, nullptr, rec.ck, nullptr, window, inLen, q4,
                                            mal_allocate_from_end, mal_set_free_finish, outRoom - t);
      }
      if (r == 0xFFFFFFFF || r > outRoom - t) {
        mal_set_free_finish(mark);
        return image_fail(ENGINE_ERR_CORRUPT_DATA);
      }
      got = t + static_cast<uint64_t>(r);
    }
    // Bytes that belong to the part (the rest of a temporary buffer lies
    // behind the caller's room).
    const uint64_t keep = got < static_cast<uint64_t>(room_end - out) ? got : static_cast<uint64_t>(room_end - out);
    if (dst != out) mem_copy(out, dst, static_cast<uint32_t>(keep));
    // Bytes produced behind the next sector's aligned start: its carried
    // bytes (none in a stored block, whose sector starts map one to one).
    const bool stored = (*e & (BLOCK_RAW | BLOCK_STORED)) != 0;
    uint8_t tail[4];
    const uint32_t tn = stored || inEnd == E ? 0 : static_cast<uint32_t>(got & 3);
    mem_copy(tail, dst + got - tn, tn);
    mal_set_free_finish(mark);
    u += got;
    out += keep;
    q = static_cast<uint32_t>(inEnd);
    if (inEnd == E) {
      // A whole block decodes to exactly its uncompressed length.
      if (u != be) return image_fail(ENGINE_ERR_CORRUPT_DATA);
      e++;
    }
    if (part.compEnd != RUNS_TO_END && inEnd >= part.compEnd) {
      // The part ends at the next sector's start, its carried bytes aside.
      if (u != part.end + tn) return image_fail(ENGINE_ERR_CORRUPT_DATA);
      if (rec.ck) {
        const uint32_t cklen = get_le16(rec.ck);
        if (cklen + 2 > INFLATE_CHECKPOINT_ROOM) return image_fail(ENGINE_ERR_CORRUPT_DATA);
        mem_copy(rec.ck + 2 + cklen, tail, tn);
        rec.ck[2 + cklen + tn] = static_cast<uint8_t>(tn);
        put_le16(rec.ck, static_cast<uint16_t>(cklen + tn + 1));
        put_le16(rec.ck + 2 + cklen + tn + 1, 0);
        pending[rec.sector] = ram_addr(rec.ck);
        N->storeCursor += 2 + cklen + tn + 1 + 2;
      }
      return 0;
    }
  }
  if (u < part.end) return image_fail(ENGINE_ERR_CORRUPT_DATA);
  return 0;
}

}  // namespace

void comp_read_range_forget() { new_window = {nullptr, 0, 0}; }

CompRangePart comp_range_part(const CompImageDesc* N, uint32_t P, uint32_t to) {
  if (wdxG.resumePoint == 0x7FFFFFFF) return {to, RUNS_TO_END, 1, 0};
  const uint32_t S = wdxG.sectorSz;
  const uint32_t k = P / S;
  const bool w = written(N, k);
  for (uint32_t k2 = k + 1;; k2++) {
    if (k2 >= N->sectorCount) return {to, RUNS_TO_END, w ? 1u : 0u, 0};
    const uint32_t st = comp_sector_offset(N, k2);
    if (to < st) return {to, RUNS_TO_END, w ? 1u : 0u, 0};
    const bool w2 = written(N, k2);
    const bool stop = w ? (w2 != w || st == to || k2 >= k + 2) : (w2 || st == to);
    if (!stop) continue;
    const uint32_t record = w && k2 >= k + 2 && comp_pending(N)[k2] == 0 ? k2 : 0;
    return {st, static_cast<uint32_t>(static_cast<uint64_t>(S) * k2), w ? 1u : 0u, record};
  }
}

EngineError comp_read_range(CompImageDesc* N, uint32_t P, uint32_t from, uint32_t to, const CompChunk* c,
                            const uint32_t* e, uint8_t* dest) {
  if (wdxG.error) return wdxG.error;
  if (to < from || wdxG.sectorSz == 0) return image_fail(ENGINE_ERR_CORRUPT_DATA);
  uint8_t* const roomEnd = dest + (to - from);
  uint32_t x = from;
  while (x < to) {
    const CompRangePart part = comp_range_part(N, P, to);
    if (part.end < x || part.end > to) return image_fail(ENGINE_ERR_CORRUPT_DATA);
    wdxG.decompressorFlag = part.written ? 0 : 1;
    uint8_t* d = dest + (x - from);
    const uint32_t len = part.end - x;
    if (!part.written) {
      const uint32_t k = P / wdxG.sectorSz;
      // The old data come through the old descriptor the section linked.
      if (!N->other) return image_fail(ENGINE_ERR_CORRUPT_DATA);
      CompImageDesc* O = ram_ptr<CompImageDesc>(N->other);
      if (comp_gather_old(x, part.end, d, k, O)) return wdxG.error;
      ApplyContext* A = wdxG.apply;
      if (x > A->outPos) apply_skip(A, k, d, x);
      apply_sector(part.end, A);
      if (wdxG.error) return wdxG.error;
      if (e && c->blockSize && c->blockSize != SINGLE_BLOCK) e += len / c->blockSize;
    } else if (!e) {
      if (const EngineError r = wdxG.callbacks.readSource(P, d, len)) return image_fail(r);
    } else if (const EngineError r = read_back_blocks(N, P, x, part, c, e, d, roomEnd, dest, from)) {
      return r;
    }
    if (part.compEnd == RUNS_TO_END) break;
    P = part.compEnd;
    x = part.end;
  }
  return wdxG.error;
}
