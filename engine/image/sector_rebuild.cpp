/*
 * Rebuilds new sectors from the streams, in a buffer that already holds the old bytes at their new
 * places: literal bytes fill the gaps between copy pieces, diff bytes are added to or taken off
 * the old ones, and fix-ups adjust the moved code. apply_init and set_sector_stream_offsets come
 * first, once the sector map is built. Each sector then starts with apply_seek_sector, which loads
 * its record into the context's saved words, and rebuild_walk carries these on to the requested
 * end. Because they are written back there, a sector can be done in several steps.
 */
#include "engine/image/sector_rebuild.h"

#include "board/platform/mem_ops.h"
#include "engine/installer/port_interface.h"
#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"

namespace {

DeltaStream* literal_stream(ApplyContext* ctx) { return ram_ptr<DeltaStream>(ctx->literal); }
DeltaStream* diff_stream(ApplyContext* ctx) { return ram_ptr<DeltaStream>(ctx->diff); }

}  // namespace

// tablesPresent has to be set before this call; without tables there is no fix-up state to
// prepare. Reverse takes precedence over the choice between one and two lists.
void apply_init(ApplyContext* ctx, bool reverse) {
  ctx->reverse = reverse ? 1 : 0;
  if (!ctx->tablesPresent) return;
  const bool two = wdxG.flags2 & F2_TWO_LISTS;
  fixup_init(&ctx->fixups, reverse, two);
  ctx->fixups.translation = ram_addr(&ctx->translation);
  ctx->translation.mode = reverse ? TRANSLATE_REVERSE : two ? TRANSLATE_TWO_LISTS : TRANSLATE_ONE_LIST;
}

// Turns the literal and diff counts of the sector map, which start at 0, into stream positions
// from where both streams stand now. It changes the records in place, so it must run just once per
// map.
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
  // First the running totals become amounts per sector. Going upwards matters, since record i
  // needs the still unchanged total of i + 1.
  for (uint32_t i = 0; i < N; i++) {
    r[i].w[0] = r[i + 1].w[0] - r[i].w[0];
    r[i].w[1] = r[i + 1].w[1] - r[i].w[1];
  }
  // The streams hold the sectors' bytes in update order.
  const uint32_t n = wdxG.sectorMap->newCount > wdxG.sectorMap->oldCount ? wdxG.sectorMap->newCount
                                                                         : wdxG.sectorMap->oldCount;
  // Then the amounts are laid out in update order. Totals 0, 100, 150, 300 with order 2, 0, 1 and
  // l = 10 give sector 2 the position 10, sector 0 160 and sector 1 260, with the end at 310.
  // Sectors past the new image have no bytes and are passed over.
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

namespace {

uint32_t shift_of(const CopyPiece& p) { return p.newOffset - p.oldOffset; }

// The walk of apply_sector (output set) and apply_skip (output clear) from
// the output position to end. Without output only the saved stream
// positions and the control state move on.
void rebuild_walk(ApplyContext* ctx, uint32_t end, bool output) {
  SectorMapDesc* d = wdxG.sectorMap;
  const CopyPiece* pieces = map_pieces(d);
  DeltaStream* lit = literal_stream(ctx);
  DeltaStream* dif = diff_stream(ctx);
  FixupState* f = &ctx->fixups;
  const bool fix = output && ctx->tablesPresent;
  // The saved words are the state: 0 and 1 the literal and diff positions, 2 the control position
  // with the copy flag in bit 31, 4 the rest of the run and 5 the piece.
  ctx->control.offset = ctx->saved[2] & 0x7FFFFFFF;
  uint32_t copy = ctx->saved[2] >> 31;
  uint32_t run = ctx->saved[4];
  uint32_t pi = ctx->saved[5];
  uint32_t out = ctx->outPos;
  uint32_t litPos = ctx->saved[0], difPos = ctx->saved[1];
  const uint32_t base = ctx->base;
  bool cut = false;
  uint32_t cutControl = 0;
  // An index equal to pieceCount is allowed: it names the closing piece, which starts beyond end
  // and leaves only literal bytes to read.
  if (pi > d->pieceCount || end < out) {
    if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return;
  }
  // The second half of a Thumb BL/BLX pair whose first half ended the
  // previous sector.
  if (fix && run >= 2 && copy == APPLY_COPY && f->pending && pi < d->pieceCount) {
    f->piece = ram_addr(&pieces[pi]);
    if (fixup_thumb_split(f, out)) {
      out += 2;
      run -= 2;
    }
  }
  while (!wdxG.error && pieces[pi].newOffset < end) {
    const CopyPiece& p = pieces[pi];
    const uint32_t shift = shift_of(p);
    if (out < p.newOffset) {
      if (output) stream_read(lit, ram_ptr(base + out), p.newOffset - out);
      if (fix) apply_fixups(f, nullptr, out, p.newOffset, false, true);
      litPos += p.newOffset - out;
      out = p.newOffset;
    }
    if (fix) region_window_update(f, out, shift);
    const uint32_t pieceEnd = p.newOffset + p.length;
    for (;;) {
      // The runs of a piece add up to its length.
      if (run > pieceEnd - out) {
        if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
        return;
      }
      uint32_t len = run;
      // A run that reaches end exactly also counts as cut and leaves a rest of 0, so no further
      // length is read past the end. A run of 300 from 1000 with end 1100 gives 100 bytes now and
      // a rest of 200.
      if (out + len >= end) {
        len = end - out;
        cut = true;
        cutControl = ctx->control.offset;
      }
      uint8_t* bytes = output ? ram_ptr(base + out) : nullptr;
      // Forward, the fix-ups see the rebuilt bytes; the reverse pass turns
      // the references back before the diff bytes are taken off.
      if (copy == APPLY_DIFF && output && !ctx->reverse) stream_add(dif, bytes, len);
      if (fix && len) {
        // Bytes moved by an odd distance get no fix-ups, but the table position still has to pass
        // them.
        if (shift % 2 == 0) apply_fixups(f, copy ? &p : nullptr, out, out + len, copy, shift % 4 == 0);
        else fixup_entry_advance(f, out + len);
      }
      if (copy == APPLY_DIFF) {
        if (output && ctx->reverse) stream_sub(dif, bytes, len);
        difPos += len;
      }
      out += len;
      if (cut) {
        run -= len;
        break;
      }
      run = mem_read_varint(&ctx->control);
      if (wdxG.error) return;
      // The length just read is already the next piece's first run if a copy run ended here. After
      // a diff run it is the empty closing run, and one more must be read.
      if (out == pieceEnd) {
        // A piece's runs end with a copy run: a diff run that reaches the
        // end is followed by the piece's closing copy run, empty since the
        // runs add up to the piece's length.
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
  if (!cut && out < end) {
    if (output) stream_read(lit, ram_ptr(base + out), end - out);
    if (fix) apply_fixups(f, nullptr, out, end, false, true);
    litPos += end - out;
  }
  if (wdxG.error) return;
  out = end;
  ctx->outPos = out;
  ctx->saved[2] = ((cut ? cutControl : ctx->control.offset) & 0x7FFFFFFF) | (copy << 31);
  ctx->saved[4] = run;
  ctx->saved[5] = pi;
  // With output the streams themselves have moved; without it only the counted positions are
  // right.
  ctx->saved[0] = output ? stream_pos(lit) : litPos;
  ctx->saved[1] = output ? stream_pos(dif) : difPos;
  if (fix) {
    fixup_state_save(f, ctx->saved, out);
    translation_save(&ctx->translation, &ctx->saved[6]);
  }
}

}  // namespace

// Loads the record of the sector at start and points streams and fix-ups at it. The words are
// copied, so the record itself stays as it was. base is chosen so that base plus a new offset is
// the address in buf; the 32-bit difference may wrap.
void apply_seek_sector(ApplyContext* ctx, const SectorRecord* rec, uint8_t* buf, uint32_t start) {
  const uint32_t keptLiteral = ctx->saved[0], keptDiff = ctx->saved[1];
  for (int i = 0; i < 16; i++) ctx->saved[i] = rec->w[i];
  ctx->base = ram_addr(buf) - start;
  SectorMapDesc* d = wdxG.sectorMap;
  if (ctx->tablesPresent) {
    if (ctx->saved[5] > d->pieceCount) {
      if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
      return;
    }
    fixup_seek(&ctx->fixups, ctx->saved, ctx->base, start, shift_of(map_pieces(d)[ctx->saved[5]]));
  }
  // A compressed image's streams run on from sector to sector.
  if (wdxG.compType && !(wdxG.flags & IUF_ABSOLUTE_OFFSETS)) {
    // The positions left by the previous sector stay in force here, so these sectors must be
    // applied in the order in which the streams hold them.
    ctx->saved[0] = keptLiteral;
    ctx->saved[1] = keptDiff;
  }
  stream_seek(literal_stream(ctx), ctx->saved[0]);
  stream_seek(diff_stream(ctx), ctx->saved[1]);
  if (ctx->tablesPresent) translation_seek(&ctx->translation, &ctx->saved[6]);
  ctx->outPos = start;
}

void apply_sector(uint32_t end, ApplyContext* ctx) {
  rebuild_walk(ctx, end, true);
  if (!wdxG.error && (wdxG.flags & IUF_TRACE_PHASE)) VN_Trace(wdxG.handle, "Vandrel: %s", "finish apply\n");
}

// The sector's range runs from its own word 3 to that of the next record, so n must be below the
// new sector count.
void apply_sector_n(uint32_t n) {
  apply_seek_sector(wdxG.apply, &wdxG.sectorRecords[n], wdxG.sectorBuffer, wdxG.sectorRecords[n].w[3]);
  apply_sector(wdxG.sectorRecords[n + 1].w[3], wdxG.apply);
}

// Moves on to target without writing, then prepares the given buffer for a rebuild from there.
// Without a buffer only the saved words and the output position move, and the streams stay where
// they were.
void apply_skip(ApplyContext* ctx, uint32_t index, uint8_t* buffer, uint32_t target) {
  rebuild_walk(ctx, target, false);
  SectorMapDesc* d = wdxG.sectorMap;
  if (wdxG.error || !buffer || index >= d->newCount) return;
  stream_seek(literal_stream(ctx), ctx->saved[0]);
  stream_seek(diff_stream(ctx), ctx->saved[1]);
  ctx->base = ram_addr(buffer) - target;
  if (!ctx->tablesPresent) return;
  const SectorRecord& r = wdxG.sectorRecords[index];
  // The walk without output does not carry the fix-up and translation state along, so both are
  // taken from the record of the sector at index.
  translation_seek(&ctx->translation, &r.w[6]);
  const CopyPiece& c = map_pieces(d)[ctx->saved[5]];
  fixup_seek(&ctx->fixups, r.w, ctx->base, target, shift_of(c));
}
