#include "engine/image/sector_rebuild.h"

#include "board/platform/mem_ops.h"
#include "engine/installer/port_interface.h"
#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"

namespace {

DeltaStream* literal_stream(ApplyContext* ctx) { return ram_ptr<DeltaStream>(ctx->literal); }
DeltaStream* diff_stream(ApplyContext* ctx) { return ram_ptr<DeltaStream>(ctx->diff); }

}  // namespace

void apply_init(ApplyContext* ctx, bool reverse) { ctx->reverse = reverse ? 1 : 0; }

void set_sector_stream_offsets(uint32_t N) {
  ApplyContext* ctx = wdxG.apply;
  uint32_t l = stream_pos(literal_stream(ctx));
  uint32_t d = stream_pos(diff_stream(ctx));
  ctx->savedLiteral = l;
  ctx->savedDiff = d;
  SectorRecord* r = wdxG.sectorRecords;
  if (wdxG.flags & IUF_ABSOLUTE_OFFSETS) {
    for (uint32_t i = 0; i < N; i++) {
      r[i].w[0] += l;
      r[i].w[1] += d;
    }
    return;
  }
  for (uint32_t i = 0; i < N; i++) {
    r[i].w[0] = r[i + 1].w[0] - r[i].w[0];
    r[i].w[1] = r[i + 1].w[1] - r[i].w[1];
  }
  // The streams hold the sectors' bytes in update order.
  const uint32_t n = wdxG.sectorMap->newCount > wdxG.sectorMap->oldCount ? wdxG.sectorMap->newCount
                                                                         : wdxG.sectorMap->oldCount;
  for (uint32_t k = 0; k < n; k++) {
    const uint32_t s = wdxG.order[k];
    if (s >= N) continue;
    const uint32_t ls = r[s].w[0], ds = r[s].w[1];
    r[s].w[0] = l;
    r[s].w[1] = d;
    l += ls;
    d += ds;
  }
  r[N].w[0] = l;
  r[N].w[1] = d;
}

void apply_seek_sector(ApplyContext* ctx, const SectorRecord* rec, uint8_t* buf, uint32_t start) {
  for (int i = 0; i < 16; i++) ctx->saved[i] = rec->w[i];
  stream_seek(literal_stream(ctx), ctx->saved[0]);
  stream_seek(diff_stream(ctx), ctx->saved[1]);
  ctx->outPos = start;
  ctx->base = ram_addr(buf) - start;
}

void apply_sector(uint32_t end, ApplyContext* ctx) {
  SectorMapDesc* d = wdxG.sectorMap;
  const CopyPiece* pieces = map_pieces(d);
  DeltaStream* lit = literal_stream(ctx);
  DeltaStream* dif = diff_stream(ctx);
  ctx->control.offset = ctx->saved[2] & 0x7FFFFFFF;
  uint32_t copy = ctx->saved[2] >> 31;
  uint32_t run = ctx->saved[4];
  uint32_t pi = ctx->saved[5];
  uint32_t out = ctx->outPos;
  const uint32_t base = ctx->base;
  bool cut = false;
  uint32_t cutControl = 0;
  if (pi > d->pieceCount || end < out) {
    if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return;
  }
  while (!wdxG.error && pieces[pi].newOffset < end) {
    const CopyPiece& p = pieces[pi];
    if (out < p.newOffset) {
      stream_read(lit, ram_ptr(base + out), p.newOffset - out);
      out = p.newOffset;
    }
    const uint32_t pieceEnd = p.newOffset + p.length;
    for (;;) {
      // The runs of a piece add up to its length.
      if (run > pieceEnd - out) {
        if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
        return;
      }
      uint32_t len = run;
      if (out + len >= end) {
        len = end - out;
        cut = true;
        cutControl = ctx->control.offset;
      }
      if (!copy) {
        if (ctx->reverse) stream_sub(dif, ram_ptr(base + out), len);
        else stream_add(dif, ram_ptr(base + out), len);
      }
      out += len;
      if (cut) {
        run -= len;
        break;
      }
      run = mem_read_varint(&ctx->control);
      if (wdxG.error) return;
      if (out == pieceEnd) {
        // A piece's runs end with a copy run: a diff run that reaches the
        // end is followed by the piece's closing copy run, empty since the
        // runs add up to the piece's length.
        if (!copy) {
          run = mem_read_varint(&ctx->control);
          if (wdxG.error) return;
        }
        pi++;
        copy = 1;
        break;
      }
      copy ^= 1;
    }
    if (cut) break;
  }
  if (wdxG.error) return;
  if (!cut && out < end) stream_read(lit, ram_ptr(base + out), end - out);
  out = end;
  ctx->outPos = out;
  ctx->saved[2] = ((cut ? cutControl : ctx->control.offset) & 0x7FFFFFFF) | (copy << 31);
  ctx->saved[4] = run;
  ctx->saved[5] = pi;
  ctx->saved[0] = stream_pos(lit);
  ctx->saved[1] = stream_pos(dif);
  if (wdxG.flags & IUF_TRACE_PHASE) VN_Trace(wdxG.handle, "Vandrel: %s", "finish apply\n");
}

void apply_sector_n(uint32_t n) {
  apply_seek_sector(wdxG.apply, &wdxG.sectorRecords[n], wdxG.sectorBuffer, wdxG.sectorRecords[n].w[3]);
  apply_sector(wdxG.sectorRecords[n + 1].w[3], wdxG.apply);
}

void apply_skip(ApplyContext* ctx, uint32_t index, uint8_t* buffer, uint32_t target) {
  SectorMapDesc* d = wdxG.sectorMap;
  const CopyPiece* pieces = map_pieces(d);
  ctx->control.offset = ctx->saved[2] & 0x7FFFFFFF;
  uint32_t copy = ctx->saved[2] >> 31;
  uint32_t run = ctx->saved[4];
  uint32_t pi = ctx->saved[5];
  uint32_t out = ctx->outPos;
  uint32_t lit = ctx->saved[0], dif = ctx->saved[1];
  bool cut = false;
  uint32_t cutControl = 0;
  if (pi > d->pieceCount || target < out) {
    if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return;
  }
  while (!wdxG.error && pieces[pi].newOffset < target) {
    const CopyPiece& p = pieces[pi];
    if (out < p.newOffset) {
      lit += p.newOffset - out;
      out = p.newOffset;
    }
    const uint32_t pieceEnd = p.newOffset + p.length;
    for (;;) {
      if (run > pieceEnd - out) {
        if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
        return;
      }
      uint32_t len = run;
      if (out + len >= target) {
        len = target - out;
        cut = true;
        cutControl = ctx->control.offset;
      }
      if (copy == APPLY_DIFF) dif += len;
      out += len;
      if (cut) {
        run -= len;
        break;
      }
      run = mem_read_varint(&ctx->control);
      if (wdxG.error) return;
      if (out == pieceEnd) {
        if (copy == APPLY_DIFF) {
          run = mem_read_varint(&ctx->control);
          if (wdxG.error) return;
        }
        pi++;
        copy = APPLY_COPY;
        break;
      }
      copy ^= 1;
    }
    if (cut) break;
  }
  if (wdxG.error) return;
  if (!cut && out < target) lit += target - out;
  ctx->outPos = target;
  ctx->saved[0] = lit;
  ctx->saved[1] = dif;
  ctx->saved[2] = ((cut ? cutControl : ctx->control.offset) & 0x7FFFFFFF) | (copy << 31);
  ctx->saved[4] = run;
  ctx->saved[5] = pi;
  if (!buffer || index >= d->newCount) return;
  stream_seek(literal_stream(ctx), lit);
  stream_seek(diff_stream(ctx), dif);
  ctx->base = ram_addr(buffer) - target;
  if (!ctx->tablesPresent) return;
  const SectorRecord& r = wdxG.sectorRecords[index];
  translation_seek(&ctx->translation, &r.w[6]);
  const CopyPiece& c = pieces[pi];
  fixup_seek(&ctx->fixups, r.w, ctx->base, target, c.newOffset - c.oldOffset);
}
