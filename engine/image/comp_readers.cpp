#include "engine/image/comp_readers.h"

#include "board/platform/mem_ops.h"
#include "engine/image/backup.h"
#include "engine/image/block_cache.h"
#include "engine/image/comp_pending.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

uint8_t* fail(EngineError e) {
  if (!wdxG.error) wdxG.error = e;
  return nullptr;
}

uint32_t block_start(const CompChunk* c, uint32_t b) {
  if (b == 0) return comp_codecs.chunkFixupFn(c->compOffset, 0, nullptr, c, 4, nullptr);
  return comp_block_entries(c)[b - 1] & BLOCK_OFFSET_MASK;
}

uint64_t chunk_end(const CompChunk* c) { return static_cast<uint64_t>(c->uncompOffset) + c->uncompSize; }

}  // namespace

uint64_t record_new_start(const PieceRecord& r) {
  const CopyPiece* pc = map_pieces(wdxG.sectorMap);
  const uint32_t n = wdxG.sectorMap->pieceCount;
  if (n == 0) return 0;
  if (r.piece >= n) return static_cast<uint64_t>(pc[n - 1].newOffset) + pc[n - 1].length;
  return static_cast<uint64_t>(pc[r.piece].newOffset) + r.offset;
}

namespace {

// The decoded old block in use while the pieces of one record are read.
struct LoadedBlock {
  const CompChunk* chunk = nullptr;
  uint32_t index = 0;
  uint64_t base = 0;  // uncompressed position of data[0]
  uint64_t end = 0;   // end of the valid data
  uint8_t* data = nullptr;
  uint32_t release = 0;  // high-end mark of a temporary buffer, or 0
};

void drop(LoadedBlock& lb) {
  if (lb.release) mal_set_free_finish(lb.release);
  lb = LoadedBlock{};
}

// Order position of sector s, or 0xFFFF past the sector map.
uint32_t position_of(uint32_t s) { return wdxG.orderOfSector[s]; }

EngineError read_compressed(int32_t source, uint32_t s, uint32_t at, uint8_t* dest, uint32_t len) {
  const uint64_t S = wdxG.sectorSz;
  if (source >= 0) {
    if (at < S * s || at - S * s + static_cast<uint64_t>(len) > S) return ENGINE_ERR_CORRUPT_DATA;
    return comp_read_backup(static_cast<uint32_t>(source), static_cast<uint32_t>(at - S * s), dest, len);
  }
  return wdxG.callbacks.readSource(at, dest, len);
}

// Decodes block b of chunk c so that it covers the old sector s's part of
// it; false with wdxG.error set on a failure.
bool load_block(LoadedBlock& lb, const CompChunk* c, uint32_t b, uint32_t s, int32_t source, uint32_t rp,
                CompImageDesc* O) {
  drop(lb);
  const uint64_t S = wdxG.sectorSz;
  const uint32_t nb = comp_chunk_blocks(c);
  if (b >= nb) return fail(ENGINE_ERR_CORRUPT_DATA), false;
  const bool single = c->blockSize == SINGLE_BLOCK;
  const uint64_t bs = c->uncompOffset + (single ? 0 : static_cast<uint64_t>(b) * c->blockSize);
  uint64_t be = single ? chunk_end(c) : bs + c->blockSize;
  if (be > chunk_end(c)) be = chunk_end(c);
  const uint32_t* entries = comp_block_entries(c);
  const uint32_t e = entries[b];
  uint32_t E = e & BLOCK_OFFSET_MASK;
  const uint32_t q = block_start(c, b);
  const uint32_t q4 = q & ~3u;
  if (E < q) return fail(ENGINE_ERR_CORRUPT_DATA), false;
  const uint32_t* oldStarts = ram_ptr<uint32_t>(wdxG.sectorMap->oldStarts);
  const uint32_t cb = wdxG.cacheBlockSize;
  uint32_t hit = 0;
  const uint32_t key = ram_addr(const_cast<uint32_t*>(entries + b));
  int32_t slot = block_cache_claim(key, static_cast<uint32_t>(be - bs), &hit);
  uint64_t base = bs;
  uint64_t end = be;
  // The rest of the block past sector s is gone, or too large to decode.
  const uint32_t nextPos = s + 1 < O->sectorCount ? position_of(s + 1) : 0xFFFF;
  if (E >= S * (s + 1) && !(source < 0 && nextPos != 0xFFFF && rp <= 2u * nextPos && be - bs <= cb)) {
    end = oldStarts[s + 1] < be ? oldStarts[s + 1] : be;
    block_cache_invalidate(slot);
    slot = -1;
    hit = 0;
    E = static_cast<uint32_t>(S * (s + 1));
  }
  const bool startGone = q4 < S * s && !(source < 0 && s > 0 && rp <= 2u * position_of(s - 1) && be - bs <= cb);
  if (startGone) {
    block_cache_invalidate(slot);
    slot = -1;
    hit = 0;
  }
  const uint32_t blockLen = static_cast<uint32_t>(be - bs);
  uint8_t* buf = nullptr;
  uint32_t room = 0;
  if (slot >= 0) {
    buf = BlockCache[slot].buffer;
    room = blockLen;
  } else {
    lb.release = mal_allocate_from_end(0);
    // Decoded from a sector's state the output holds that sector's share
    // (and carried bytes); from the block start the whole range.
    room = blockLen + 4;
    const uint32_t a = mal_allocate_from_end(room);
    if (!a) return drop(lb), fail(wdxG.error ? wdxG.error : ENGINE_ERR_NO_MEMORY), false;
    buf = ram_ptr(a);
  }
  lb.chunk = c;
  lb.index = b;
  lb.data = buf;
  lb.base = base;
  lb.end = end;
  if (hit) return true;
  if (startGone) {
    // Decoded from sector s's saved state. Without one the decoding would
    // start in an earlier sector: refused when one of them is written.
    if (comp_pending(O)[s] == 0)
      for (uint64_t k = q4 / S; k < s; k++)
        if (2u * position_of(static_cast<uint32_t>(k)) < rp) return drop(lb), fail(ENGINE_ERR_CORRUPT_DATA), false;
    comp_make_sector(s, O, BlockCacheSpare, buf, source);
    if (wdxG.error) return drop(lb), false;
    lb.base = oldStarts[s];
    if (lb.base < bs) return drop(lb), fail(ENGINE_ERR_CORRUPT_DATA), false;
    return true;
  }
  // Compressed input [q4, E) into the spare buffer, or a high-end buffer.
  const uint32_t inLen = E - q4;
  uint8_t* in = BlockCacheSpare;
  uint32_t inMark = 0;
  if (inLen > wdxG.sectorSz + 48) {
    inMark = mal_allocate_from_end(0);
    const uint32_t a = mal_allocate_from_end(inLen);
    if (!a) return drop(lb), fail(wdxG.error ? wdxG.error : ENGINE_ERR_NO_MEMORY), false;
    in = ram_ptr(a);
  }
  auto done = [&](bool ok) {
    if (inMark) mal_set_free_finish(inMark);
    if (!ok) {
      block_cache_invalidate(slot);
      drop(lb);
    }
    return ok;
  };
  const bool inSector = q4 >= S * s;
  const EngineError r =
      inSector ? read_compressed(source, s, q4, in, inLen) : wdxG.callbacks.readSource(q4, in, inLen);
  if (r) return done(false), fail(r), false;
  const uint32_t a = q & 3;
  if (e & (BLOCK_RAW | BLOCK_STORED)) {
    const uint64_t need = end - bs;
    if (inLen - a > need) return done(false), fail(ENGINE_ERR_CORRUPT_DATA), false;
    mem_set(buf, 0xFF, static_cast<uint32_t>(need));
    mem_copy(buf, in + a, inLen - a);
    return done(true);
  }
  const int32_t entry = comp_codec_entry(c->type);
  if (entry < 0) return done(false), fail(ENGINE_ERR_UNSUPPORTED_COMPRESSION), false;
  const uint32_t got = comp_codecs.decompressFn[entry](in + a, buf, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       inLen - a, q4, mal_allocate_from_end, mal_set_free_finish,
                                                       room);
  // The decoded bytes must cover the block (or its part up to sector s's
  // end) and never pass the buffer.
  if (got > room || got < end - bs) return done(false), fail(ENGINE_ERR_CORRUPT_DATA), false;
  return done(true);
}

}  // namespace

EngineError comp_read_backup(uint32_t b, uint32_t offset, uint8_t* dest, uint32_t len) {
  const uint32_t S = wdxG.sectorSz;
  if (b >= wdxG.numBuffers || offset > S || len > S - offset) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  if (len == 0) return 0;
  if (RamCopyArea && b < wdxG.ramSlots) {
    mem_copy(dest, RamCopyArea + static_cast<uint64_t>(S) * b + offset, len);
    return 0;
  }
  return wdxG.callbacks.readBackup(b, offset, dest, len);
}

EngineError comp_read_saved(uint32_t offset, uint8_t* dest, uint32_t len) {
  const uint32_t S = wdxG.sectorSz;
  if (S == 0) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  while (len) {
    const uint32_t in = offset % S;
    const uint32_t n = S - in < len ? S - in : len;
    if (const EngineError e = comp_read_backup(offset / S, in, dest, n)) return e;
    offset += n;
    dest += n;
    len -= n;
  }
  return 0;
}

uint8_t* comp_read_old_range(const PieceRecord* r, uint32_t from, uint32_t to, uint8_t* dest, int32_t source,
                             uint32_t rp, CompImageDesc* O) {
  const SectorMapDesc* m = wdxG.sectorMap;
  const CopyPiece* pc = map_pieces(m);
  const bool append = to == 0xFFFFFFFF;
  const uint64_t rs = record_new_start(r[0]);
  const uint64_t re = record_new_start(r[1]);
  const uint64_t lo = append ? rs : (from > rs ? from : rs);
  const uint64_t hi = append ? re : (to < re ? to : re);
  if (hi <= lo) return dest;
  // Writers of sectors that are never rewritten stand at positions from
  // the order count on (their old data stay on flash).
  const uint32_t positions = m->newCount > m->oldCount ? m->newCount : m->oldCount;
  if (r->writer >= positions) return fail(ENGINE_ERR_CORRUPT_DATA);
  const uint32_t s = wdxG.order[r->writer];
  if (s >= O->sectorCount || s + 1 > m->oldCount) return fail(ENGINE_ERR_CORRUPT_DATA);
  const CompChunk* chunks = comp_chunks(O);
  LoadedBlock lb;
  uint8_t* out = dest;
  for (uint32_t j = r[0].piece; j <= r[1].piece && j < m->pieceCount && !wdxG.error; j++) {
    const CopyPiece& p = pc[j];
    uint64_t ns = p.newOffset, ne = static_cast<uint64_t>(p.newOffset) + p.length;
    if (ns < lo) ns = lo;
    if (ne > hi) ne = hi;
    if (ne <= ns) continue;
    uint64_t y = p.oldOffset + (ns - p.newOffset);
    const uint64_t yEnd = y + (ne - ns);
    uint8_t* at = append ? out : dest + ns;
    const CompChunk* c = chunk_floor(chunks, static_cast<uint32_t>(y), O->chunkCount);
    while (y < yEnd && !wdxG.error) {
      // The chunk of y: step forward while it ends at or before y (the
      // back sentinel ends nowhere).
      while (c < chunks + O->chunkCount && chunk_end(c) <= y) c++;
      const bool before = y < c->uncompOffset || c == chunks + O->chunkCount || comp_chunk_blocks(c) == 0;
      if (before) {
        // Raw stretch in front of chunk c: flash byte z = y + (compOffset -
        // uncompOffset).
        const uint64_t stop = c->uncompOffset < yEnd && c->uncompOffset > y ? c->uncompOffset : yEnd;
        const uint32_t n = static_cast<uint32_t>(stop - y);
        const int64_t z = static_cast<int64_t>(y) + (static_cast<int64_t>(c->compOffset) - c->uncompOffset);
        uint32_t skip = 0;
        if (z < 0) {
          skip = -z < n ? static_cast<uint32_t>(-z) : n;
          mem_set(at, 0xFF, skip);
        }
        const uint64_t z0 = z < 0 ? 0 : static_cast<uint64_t>(z);
        if (n > skip) {
          if (z0 + (n - skip) > wdxG.oldSize) return fail(ENGINE_ERR_CORRUPT_DATA);
          const EngineError e = source >= 0
                                    ? comp_read_backup(static_cast<uint32_t>(source),
                                                       static_cast<uint32_t>(z0 % wdxG.sectorSz), at + skip, n - skip)
                                    : wdxG.callbacks.readSource(static_cast<uint32_t>(z0), at + skip, n - skip);
          if (e) return fail(e);
          comp_codecs.chunkFixupFn(static_cast<uint32_t>(z0), n - skip, at + skip - z0, c, 1, O);
        }
        y += n;
        at += n;
        continue;
      }
      const uint32_t b = c->blockSize == SINGLE_BLOCK ? 0 : static_cast<uint32_t>((y - c->uncompOffset) / c->blockSize);
      if (lb.chunk != c || lb.index != b) {
        if (!load_block(lb, c, b, s, source, rp, O)) return nullptr;
      }
      const uint64_t bEnd = lb.end;
      if (y < lb.base || y >= bEnd) {
        drop(lb);
        return fail(ENGINE_ERR_CORRUPT_DATA);
      }
      const uint64_t stop = bEnd < yEnd ? bEnd : yEnd;
      const uint32_t n = static_cast<uint32_t>(stop - y);
      mem_copy(at, lb.data + (y - lb.base), n);
      y += n;
      at += n;
      if (y >= bEnd) drop(lb);
    }
    if (append) out = at;
  }
  drop(lb);
  if (wdxG.error) return nullptr;
  return append ? out : dest;
}

EngineError comp_gather_old(uint32_t from, uint32_t to, uint8_t* dest, uint32_t sector, CompImageDesc* O) {
  const SectorMapDesc* m = wdxG.sectorMap;
  const DepEntry* deps = ram_ptr<DepEntry>(m->deps);
  const CopyPiece* pc = map_pieces(m);
  const uint32_t rp = wdxG.resumePoint & 0xFFFF;
  uint8_t* base = dest - from;
  // Records lie in new-position order up to the closing one (piece =
  // pieceCount); a range may run on into the following sectors' records.
  auto closing = [&](uint32_t k) { return PieceRecords[k].piece >= m->pieceCount; };
  uint32_t j = deps[sector].recordStart;
  while (j > 1 && from < record_new_start(PieceRecords[j])) j--;
  while (!closing(j) && !closing(j + 1) && from >= record_new_start(PieceRecords[j + 1])) j++;
  for (; !closing(j) && record_new_start(PieceRecords[j]) < to && !wdxG.error; j++) {
    const PieceRecord& r = PieceRecords[j];
    if (r.keep == KEEP_NONE || rp <= 2u * r.writer) {
      comp_read_old_range(&r, from, to, base, -1, rp, O);
    } else if (r.keep > KEEP_WHOLE_SECTOR - wdxG.ramSlots && r.keep <= KEEP_WHOLE_SECTOR) {
      comp_read_old_range(&r, from, to, base, static_cast<int32_t>(KEEP_WHOLE_SECTOR - r.keep), rp, O);
    } else {
      // Saved back to back from the keep position on: read the covered
      // part in one go to the first covered piece's place, then move each
      // further piece, last first, to its own new offset.
      const uint64_t rs = record_new_start(r);
      const uint64_t re = record_new_start(PieceRecords[j + 1]);
      const uint64_t lo = from > rs ? from : rs;
      const uint64_t hi = to < re ? to : re;
      if (hi <= lo) continue;
      // Offset of lo in the saved run: the piece lengths in front of it.
      uint64_t skip = 0, firstNew = lo;
      struct Part {
        uint64_t newAt, savedAt, len;
      };
      uint64_t saved = 0;
      uint32_t first = 0xFFFFFFFF, last = 0;
      for (uint32_t k = r.piece; k <= PieceRecords[j + 1].piece && k < m->pieceCount; k++) {
        const uint64_t ps = k == r.piece ? static_cast<uint64_t>(pc[k].newOffset) + r.offset : pc[k].newOffset;
        const uint64_t pe = k == PieceRecords[j + 1].piece ? record_new_start(PieceRecords[j + 1])
                                                            : static_cast<uint64_t>(pc[k].newOffset) + pc[k].length;
        if (pe <= ps) continue;
        if (pe <= lo) {
          saved += pe - ps;
          continue;
        }
        if (ps >= hi) break;
        if (first == 0xFFFFFFFF) {
          first = k;
          skip = saved + (lo > ps ? lo - ps : 0);
          firstNew = lo > ps ? lo : ps;
        }
        last = k;
        saved += pe - ps;
      }
      if (first == 0xFFFFFFFF) continue;
      // Total saved bytes covering [lo, hi): the pieces are contiguous in
      // the backup, their new positions may have gaps.
      uint64_t total = 0;
      for (uint32_t k = first; k <= last; k++) {
        const uint64_t ps = k == r.piece ? static_cast<uint64_t>(pc[k].newOffset) + r.offset : pc[k].newOffset;
        const uint64_t pe = k == PieceRecords[j + 1].piece ? record_new_start(PieceRecords[j + 1])
                                                            : static_cast<uint64_t>(pc[k].newOffset) + pc[k].length;
        const uint64_t s0 = ps > lo ? ps : lo, e0 = pe < hi ? pe : hi;
        if (e0 > s0) total += e0 - s0;
      }
      const uint64_t keepAt = static_cast<uint64_t>(r.keep) + skip;
      if (keepAt + total > static_cast<uint64_t>(wdxG.ramSlots) * wdxG.sectorSz)
        return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
      if (const EngineError e =
              comp_read_saved(static_cast<uint32_t>(keepAt), base + firstNew, static_cast<uint32_t>(total)))
        return wdxG.error = e;
      // The bytes stand back to back from firstNew: move each piece, last
      // first, to its new offset.
      uint64_t packed = total;
      for (uint32_t k = last + 1; k-- > first;) {
        const uint64_t ps = k == r.piece ? static_cast<uint64_t>(pc[k].newOffset) + r.offset : pc[k].newOffset;
        const uint64_t pe = k == PieceRecords[j + 1].piece ? record_new_start(PieceRecords[j + 1])
                                                            : static_cast<uint64_t>(pc[k].newOffset) + pc[k].length;
        const uint64_t s0 = ps > lo ? ps : lo, e0 = pe < hi ? pe : hi;
        if (e0 <= s0) continue;
        packed -= e0 - s0;
        if (firstNew + packed != s0) mem_move(base + s0, base + firstNew + packed, static_cast<uint32_t>(e0 - s0));
      }
    }
  }
  return wdxG.error;
}
