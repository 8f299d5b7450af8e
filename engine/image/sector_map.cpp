/*
 * Turns streams 2 and 3 of a delta section into the tables that drive its update, and answers
 * questions about them. read_sector_map does the reading and calls the helpers in stream order:
 * update order and slot plan, then signatures and sector sizes, then the copy pieces, whose walk
 * also notes in the sector records where a rebuild can start. The position shifts and the range
 * walker search these tables afterwards and need the pieces built. State is shared through wdxG
 * and the descriptor, and a failure is left in wdxG.error, which callers test after each step.
 */
#include "engine/image/sector_map.h"

#include "board/platform/mem_ops.h"
#include "engine/image/calc_sig.h"
#include "engine/image/comp_pending.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

// Order arrays are u16 with 0xFFFF as terminator and "not named" marker.
constexpr uint32_t MAX_SECTORS = 0xFFFF;

// Rounds up without forming a + b - 1, which could wrap for sizes near 2^32.
uint32_t div_up(uint32_t a, uint32_t b) { return a / b + (a % b ? 1 : 0); }

// Keeps the first error recorded. The false it returns becomes 0 in the functions that return a
// count.
bool fail_corrupt() {
  if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  return false;
}

// Reads the update order and then the slot plan from stream 3 and returns K, the number of sectors
// the stream names. A failure returns 0 too, so the caller has to look at wdxG.error. For n = 5
// and the stream 3, 1, 0xFFFF, K is 2, the order becomes 3, 1, 0, 2, 4 and its inverse 2, 1, 3, 0,
// 4.
uint32_t read_sector_order(DeltaStream* s3, SlotRecord* slots, uint32_t slotBound, uint32_t n) {
  const uint32_t order = mal_allocate_from_end(2 * n + 4);
  const uint32_t block = mal_allocate_from_end(2 * n + 4);
  if (wdxG.error) return 0;
  mem_set(ram_ptr(block), 0xFF, 2 * n + 4);
  wdxG.order = wdxG.readOrder = ram_ptr<uint16_t>(order);
  // Shifted by one entry, so that indexes -1 and n exist as well and keep 0xFFFF from the fill.
  wdxG.orderOfSector = ram_ptr<uint16_t>(block) + 1;
  uint16_t* ord = wdxG.order;
  uint16_t* pos = wdxG.orderOfSector;
  uint32_t k = 0;
  for (;;) {
    const uint32_t s = stream_read_le16(s3);
    if (wdxG.error) return 0;
    if (s == 0xFFFF) break;
    // Each sector once, and only sectors of this section.
    if (s >= n || pos[s] != 0xFFFF || k >= n) return fail_corrupt();
    ord[k] = static_cast<uint16_t>(s);
    pos[s] = static_cast<uint16_t>(k);
    k++;
  }
  const uint32_t K = k;
  ord[K] = 0xFFFF;
  // Sectors the stream did not name follow from position K up, in ascending number. This makes the
  // order a permutation of all n sectors, on which loops over n positions and lookups by sector
  // depend.
  for (uint32_t s = 0; s < n; s++) {
    if (pos[s] != 0xFFFF) continue;
    ord[k] = static_cast<uint16_t>(s);
    pos[s] = static_cast<uint16_t>(k);
    k++;
  }
  // Compressed sections: twice each sector's order position (entry n
  // undoubled), raised by the whole-sector periods below.
  if (wdxG.compType) {
    const uint32_t rank = mal_allocate_from_end(2 * (n + 1));
    if (!rank) return 0;
    wdxG.orderRank2 = ram_ptr<uint16_t>(rank);
    for (uint32_t s = 0; s <= n; s++)
      wdxG.orderRank2[s] = static_cast<uint16_t>(s < n ? 2 * pos[s] : pos[s]);
  }
  const uint32_t nb = wdxG.numBuffers ? wdxG.numBuffers : 1;
  const uint32_t cursors = mal_allocate_from_end(nb * 4);
  const uint32_t lists = mal_allocate_from_end(nb * 4);
  if (wdxG.error) return 0;
  wdxG.slotCursors = ram_ptr<uint32_t>(cursors);
  wdxG.slotLists = ram_ptr<uint32_t>(lists);
  // An IFS section has no slot plan in the stream. All buffers share one period over positions 0
  // to K that names no slot, followed by its closing record.
  if (wdxG.flags & IUF_IFS) {
    const uint32_t rec = mal_allocate_from_end(24);
    if (!rec) return 0;
    SlotRecord* r = ram_ptr<SlotRecord>(rec);
    r[0] = {0, 0, 0xFFFF, 0, 0};
    r[1] = {static_cast<uint16_t>(K), 0, 0xFFFF, 0, 0};
    for (uint32_t b = 0; b < nb; b++) wdxG.slotLists[b] = wdxG.slotCursors[b] = rec;
    return K;
  }
  uint32_t next = 0;  // next free slot record
  // The lists lie one behind the other in the slot table. The closing record gives the last period
  // a length in the same way as the others: with K = 5, steps 2 and 3 give the starts 0, 2, 5 and
  // so periods of 2 and 3 positions.
  for (uint32_t b = 0; b < wdxG.numBuffers; b++) {
    SlotRecord* list = slots + next;
    wdxG.slotLists[b] = wdxG.slotCursors[b] = ram_addr(list);
    if (next >= slotBound) return fail_corrupt();
    list[0] = {0, 0, 0, 0, 0};
    uint32_t count = 1;
    uint32_t sum = 0;
    // At least one step: a first step of K or more gives one period and
    // the closing record.
    do {
      const uint32_t step = stream_read_varint(s3);
      if (wdxG.error) return 0;
      // Room is tested before the record is written. A wrapped sum is refused because it would
      // make the starts run backwards.
      if (next + count >= slotBound || sum + step < sum) return fail_corrupt();
      sum += step;
      // The closing record only needs a from at or beyond K.
      list[count] = {static_cast<uint16_t>(sum < K ? sum : K), 0, 0, 0, 0};
      count++;
    } while (sum < K);
    const uint32_t periods = count - 1;
    for (uint32_t j = 0; j < periods; j++) {
      SlotRecord& r = list[j];
      const uint32_t len = static_cast<uint16_t>(list[j + 1].from - r.from);
      // For the last buffer the stream holds no slot data at this point, so nothing may be read
      // here.
      if (b == wdxG.numBuffers - 1) {
        r.pos = 0xFFFF, r.span = 0, r.used = 0;
      } else if (len < 2) {
        // With a single position the writer is also the last reader; the stream carries nothing
        // for such a period.
        r.pos = r.from, r.span = 0, r.used = wdxG.sectorSz;
      } else {
        const uint32_t x = stream_read_varint(s3);
        if (x == 0) {
          r.pos = 0xFFFF, r.span = 0, r.used = 0;
        } else {
          // The room is stored one higher because 0 stands for a period without a slot.
          r.used = x - 1;
          // One number packs the distance and the writer's place in the period. With from = 4, len
          // = 3 and c = 5 the span is 1 and the place 2, so the writer is position 6 and the last
          // reader, pos, is 7.
          const uint32_t c = stream_read_varint(s3);
          r.span = static_cast<uint16_t>(c / len);
          r.pos = static_cast<uint16_t>(r.from + r.span + c % len);
        }
      }
    }
    // The whole-sector periods come as a first index and then steps modulo 65536; an index at or
    // past the period count ends the list. A period that got no slot above brings its span and
    // writer position here, the others keep theirs.
    uint32_t u = stream_read_le16(s3);
    while (u < periods && !wdxG.error) {
      SlotRecord& r = list[u];
      r.used = 0xFFFFFFFE;
      if (r.pos == 0xFFFF) {
        const uint32_t t = stream_read_le16(s3);
        const uint32_t e = stream_read_le16(s3);
        r.span = static_cast<uint16_t>(t);
        r.pos = static_cast<uint16_t>(e + t);
      }
      // A whole-sector period names the writer of a sector of this section.
      if (static_cast<uint16_t>(r.pos - r.span) >= n) return fail_corrupt();
      if (wdxG.compType) {
        const uint32_t w = static_cast<uint16_t>(r.pos - r.span);
        // Moves the written sector's rank to just behind its last reader. A writer at position 6
        // with span 3 goes from 12 to 12 + 7 = 19, between the ranks 18 of position 9 and 20 of
        // position 10.
        wdxG.orderRank2[wdxG.order[w]] = static_cast<uint16_t>(wdxG.orderRank2[wdxG.order[w]] + 2 * r.span + 1);
      }
      u = (u + stream_read_le16(s3)) & 0xFFFF;
    }
    next += count;
  }
  return K;
}

// Reads the old signatures, then the new ones, and for compressed sections the old and the new
// sector sizes, in exactly this stream order. It also fills word 3 of the sector records, the
// start of each sector's new range, which build_copy_pieces needs as its boundaries.
void read_sector_signatures(SectorMapDesc* d, DeltaStream* s3, uint32_t N, uint32_t O) {
  const uint32_t n = N > O ? N : O;
  // Both arrays cover every sector of the section; a sector beyond an
  // image's end has the signature of no bytes (0), so the scout sees a
  // growing or shrinking image's extra sectors as matching.
  const uint32_t newSigs = mal_allocate_from_end(n * 4);
  const uint32_t oldSigs = mal_allocate_from_end(n * 4);
  if (wdxG.error) return;
  wdxG.newSigs = ram_ptr<uint32_t>(newSigs);
  wdxG.oldSigs = ram_ptr<uint32_t>(oldSigs);
  mem_set(wdxG.newSigs, 0, n * 4);
  mem_set(wdxG.oldSigs, 0, n * 4);
  for (uint32_t i = 0; i < O; i++) wdxG.oldSigs[i] = stream_read_le32(s3);
  for (uint32_t i = 0; i < N; i++) wdxG.newSigs[i] = stream_read_le32(s3);
  uint32_t largest = wdxG.sectorSz;
  if (wdxG.compType) {
    // The sectors' sizes in the uncompressed streams: the old sector
    // starts (closed by 0x7FFFFFFF) and the new ones in the SectorRecords;
    // each stream below 2^31 bytes.
    const uint32_t starts = mal_allocate_from_end((O + 2) * 4);
    if (!starts) return;
    d->oldStarts = starts;
    uint32_t* st = ram_ptr<uint32_t>(starts);
    // 64 bits wide, so the limit test below sees the true total and not a wrapped one.
    uint64_t sum = 0;
    largest = 0;
    st[0] = 0;
    for (uint32_t i = 0; i < O; i++) {
      const uint32_t z = stream_read_le32(s3);
      sum += z;
      if (z > largest) largest = z;
      st[i + 1] = static_cast<uint32_t>(sum);
      if (sum >= CLOSE_OFFSET) return void(fail_corrupt());
    }
    st[O + 1] = CLOSE_OFFSET;
    d->oldTotal = static_cast<uint32_t>(sum);
    sum = 0;
    // Word 3 of record i + 1 is both the end of sector i and the start of the next. Sizes 100 and
    // 50 give 0, 100, 150.
    wdxG.sectorRecords[0].w[3] = 0;
    for (uint32_t i = 0; i < N; i++) {
      const uint32_t z = stream_read_le32(s3);
      sum += z;
      if (z > largest) largest = z;
      if (sum >= CLOSE_OFFSET) return void(fail_corrupt());
      wdxG.sectorRecords[i + 1].w[3] = static_cast<uint32_t>(sum);
    }
    d->newTotal = static_cast<uint32_t>(sum);
    if (wdxG.error) return;
    // Keeps the largest + 4 below from wrapping.
    if (largest > 0xFFFFFFFBu) return void(fail_corrupt());
    for (uint32_t i = N + 1; i < n + 2; i++) wdxG.sectorRecords[i].w[3] = d->newTotal;
  } else {
    d->oldTotal = wdxG.oldSize;
    d->newTotal = wdxG.newSize;
    // The last sector may be short, so its end comes from the image size: 0x2800 bytes in sectors
    // of 0x1000 give the starts 0, 0x1000, 0x2000 and the end 0x2800.
    for (uint32_t i = 0; i < N; i++) wdxG.sectorRecords[i].w[3] = i * wdxG.sectorSz;
    wdxG.sectorRecords[N].w[3] = wdxG.newSize;
    // Sectors past the new end have an empty new range.
    for (uint32_t i = N + 1; i < n + 2; i++) wdxG.sectorRecords[i].w[3] = wdxG.newSize;
  }
  DepEntry* deps = ram_ptr<DepEntry>(d->deps);
  for (uint32_t i = 0; i <= n; i++) deps[i].writerCount = 0;
  d->largestPlus4 = largest + 4;
}

// The old-to-new lookup searches the groups by halves and so needs them ascending. Only the groups
// move: their firstIndex still points into the piece table, which stays in new order, and the
// closing group keeps its place behind them.
void sort_groups(SectorMapDesc* d) {
  // Stable bottom-up merge sort by first old offset, through free RAM.
  const uint32_t count = d->groupCount;
  if (count < 2) return;
  const uint32_t tmpAddr = mal_allocate(count * sizeof(PieceGroup));
  if (!tmpAddr) return;
  PieceGroup* a = ram_ptr<PieceGroup>(d->groups);
  PieceGroup* t = ram_ptr<PieceGroup>(tmpAddr);
  for (uint32_t w = 1; w < count; w *= 2) {
    for (uint32_t lo = 0; lo < count; lo += 2 * w) {
      const uint32_t mid = lo + w < count ? lo + w : count;
      const uint32_t hi = lo + 2 * w < count ? lo + 2 * w : count;
      uint32_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) t[o++] = a[j].firstOld < a[i].firstOld ? a[j++] : a[i++];
      while (i < mid) t[o++] = a[i++];
      while (j < hi) t[o++] = a[j++];
    }
    mem_copy(a, t, count * sizeof(PieceGroup));
  }
  mal_set_free_start(tmpAddr);
}

// Walks the new image piece by piece (the control runs in stream 2, the
// piece structure in stream 3) and records
// the rebuild state at every sector boundary.
void build_copy_pieces(SectorMapDesc* d, MemoryStream* s2) {
  DeltaStream* s3 = ram_ptr<DeltaStream>(d->stream3);
  CopyPiece* pieces = ram_ptr<CopyPiece>(d->pieces);
  PieceGroup* groups = ram_ptr<PieceGroup>(d->groups);
  SectorRecord* recs = wdxG.sectorRecords;
  uint32_t* table = wdxG.sectorRecordTable;
  const uint32_t N = d->newCount;
  const uint32_t total = d->newTotal;
  const uint32_t oldTotal = d->oldTotal;
  // q and o are the positions in the new and old image, l and f the literal and diff bytes used so
  // far. pi, gi, bi and ti count pieces, groups, sector boundaries passed and record table
  // entries.
  uint32_t q = 0, o = 0, l = 0, f = 0;
  uint32_t pi = 0, gi = 0, bi = 0, ti = 0;
  groups[0] = {0, 0, 0};
  // A compressed section's boundary is the earlier of the sector's start
  // and its rebuild start in the uncompressed stream.
  auto boundary = [&](uint32_t i) {
    const uint32_t w3 = recs[i].w[3];
    if (!wdxG.compType || i >= N) return w3;
    const uint32_t c = comp_sector_start_new(i);
    return c < w3 ? c : w3;
  };
  uint32_t b = boundary(0);
  // Records the rebuild state for each boundary that lies before the end of this run. It is called
  // after the run's length was read, so the saved control position already stands at the next run;
  // word 4 holds what is left of this one.
  auto mark = [&](uint32_t pieceNew, uint32_t runStart, uint32_t runLen, bool copy) {
    while (bi < N && b < runStart + runLen) {
      SectorRecord& r = recs[bi];
      r.w[5] = pi;
      r.w[2] = (mem_pos(s2) & 0x7FFFFFFF) | (copy ? 0x80000000u : 0);
      // The boundary lies in the literal bytes before the piece. l already counts that whole gap,
      // so the part behind the boundary is taken off again, and the run is still complete.
      if (b < pieceNew) {
        r.w[0] = l - (pieceNew - b);
        r.w[1] = f;
        r.w[4] = runLen;
      } else {
        // Inside a run, diff bytes before the boundary count as used. A diff run of 300 bytes from
        // 1000 with a boundary at 1100 saves f + 100 and a rest of 200.
        r.w[0] = l;
        r.w[1] = copy ? f : f + (b - runStart);
        r.w[4] = runStart + runLen - b;
      }
      table[ti++] = ram_addr(&r);
      b = boundary(++bi);
    }
  };
  while (!wdxG.error) {
    if (pi >= d->pieceBound) {
      fail_corrupt();
      return;
    }
    // c is the number of copy runs in the piece. Diff runs stand between them, so c = 3 means five
    // runs: copy, diff, copy, diff, copy.
    const uint32_t c = stream_read_varint(s3);
    if (wdxG.error) return;
    if (c == 0) {
      fail_corrupt();
      return;
    }
    const uint32_t pieceNew = q, pieceOld = o;
    for (uint32_t r = 0; r < 2 * c - 1 && !wdxG.error; r++) {
      const uint32_t len = mem_read_varint(s2);
      if (wdxG.error) return;
      // Pieces lie inside both images.
      if (len > total - q || len > oldTotal - o) {
        fail_corrupt();
        return;
      }
      const bool copy = (r & 1) == 0;
      mark(pieceNew, q, len, copy);
      q += len;
      o += len;
      if (!copy) f += len;
    }
    if (wdxG.error) return;
    pieces[pi] = {pieceOld, pieceNew, q - pieceNew};
    // The last piece ends exactly at the image end and has no gap after it in the stream. An image
    // that ends in literal bytes therefore closes with an empty piece.
    if (q >= total) {
      pi++;
      break;
    }
    const int32_t g = stream_read_svarint(s3);
    uint32_t newGap = 0, oldMove = 0;
    if (g == 0) {
      const int32_t jump = stream_read_svarint(s3);
      oldMove = static_cast<uint32_t>(jump);
      // The table has room for groupBound + 2 groups. This test leaves the last of them for the
      // closing group.
      if (gi + 2 >= d->groupBound + 2) {
        fail_corrupt();
        return;
      }
      // A jump closes the running group. Within a group old offsets never go down, which is what
      // allows the search by halves inside it.
      groups[gi].count = pi + 1 - groups[gi].firstIndex;
      newGap = stream_read_varint(s3);
      o += oldMove;
      gi++;
      groups[gi] = {o, pi + 1, 0};
    } else {
      // The signed value is the difference between the new and the old gap, and gap is the shorter
      // of the two. With gap 10, a value of 5 moves old by 10 and new by 15, and -5 moves old by
      // 15 and new by 10.
      const uint32_t gap = stream_read_varint(s3);
      if (g > 0) {
        o += gap;
        newGap = gap + static_cast<uint32_t>(g);
        // A wrapped sum is set to the maximum so that the range test below refuses it.
        if (newGap < gap) newGap = 0xFFFFFFFF;
      } else {
        o += gap + static_cast<uint32_t>(-static_cast<int64_t>(g));
        newGap = gap;
      }
    }
    if (wdxG.error) return;
    if (o > oldTotal || newGap > total - q) {
      fail_corrupt();
      return;
    }
    q += newGap;
    l += newGap;
    pi++;
  }
  if (wdxG.error) return;
  // The closing piece starts beyond any offset in use, so walks that compare new offsets stop
  // there without testing the count.
  pieces[pi] = {CLOSE_OFFSET, CLOSE_OFFSET, 0};
  d->pieceCount = pi;
  // Boundaries not reached by a run, up to and including the image end N, get the final state with
  // no run left. Record N supplies the end values from which per-sector stream amounts are later
  // taken.
  for (; bi <= N; bi++) {
    SectorRecord& r = recs[bi];
    const uint32_t bb = r.w[3];
    r.w[5] = pi;
    r.w[2] = mem_pos(s2) & 0x7FFFFFFF;
    r.w[1] = f;
    r.w[0] = l - (q > bb ? q - bb : 0);
    r.w[4] = 0;
  }
  table[ti] = 0;
  groups[gi].count = pi - groups[gi].firstIndex;
  d->groupCount = gi + 1;
  groups[gi + 1] = {CLOSE_OFFSET, pi, 0};
}

// The records must ascend in word W. Among equal values the last one wins, and the same search
// serves pieces and groups because both are three words long.
template <int W>
int32_t range_floor(const void* records, uint32_t v, uint32_t count) {
  const uint32_t* r = static_cast<const uint32_t*>(records);
  int32_t lo = 0, hi = static_cast<int32_t>(count) - 1, best = -1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (r[3 * mid + W] <= v) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

bool is_close(const ExcludedRange* r) {
  return r->oldOffset == CLOSE_OFFSET && r->newOffset == CLOSE_OFFSET && r->length == 0;
}

// Signs [p, p + n) piecewise, leaving out the excluded ranges. For p = 100, n = 50 and a range of
// 20 bytes at 110, the bytes 100 to 109 and then 130 to 149 go into the signature. Apart from
// entries that lack this coordinate, the ranges must ascend, since the walk stops at the first one
// at or past the end.
template <int W>
uint32_t sector_sig(const ExcludedRange* ranges, const uint8_t* buf, uint32_t p, uint32_t n, uint32_t sig) {
  auto off = [](const ExcludedRange* r) { return W == 0 ? r->oldOffset : r->newOffset; };
  const ExcludedRange* r = ranges;
  const uint32_t end = p + n;
  // The closing record {0x7FFFFFFF, 0x7FFFFFFF, 0} ends every walk.
  while (!is_close(r) && (off(r) == 0xFFFFFFFF || off(r) + r->length <= p)) r++;
  uint32_t at = p;
  while (!is_close(r) && off(r) < end) {
    const uint32_t rs = off(r) > at ? off(r) : at;
    if (rs > at) sig = calc_sig(sig, buf + (at - p), rs - at);
    const uint32_t re = off(r) + r->length;
    if (re >= end) return sig;
    at = re;
    r++;
    while (!is_close(r) && (off(r) == 0xFFFFFFFF || off(r) + r->length <= at)) r++;
  }
  if (end > at) sig = calc_sig(sig, buf + (at - p), end - at);
  return sig;
}

}  // namespace

CopyPiece* map_pieces(const SectorMapDesc* d) { return ram_ptr<CopyPiece>(d->pieces); }
SectorRecord* sector_record(uint32_t i) { return &wdxG.sectorRecords[i]; }

int32_t range_floor_old(const void* records, uint32_t v, uint32_t count) { return range_floor<0>(records, v, count); }
int32_t range_floor_new(const void* records, uint32_t v, uint32_t count) { return range_floor<1>(records, v, count); }

uint32_t sector_sig_old(const ExcludedRange* ranges, const uint8_t* buf, uint32_t p, uint32_t n, uint32_t sig) {
  return sector_sig<0>(ranges, buf, p, n, sig);
}
uint32_t sector_sig_new(const ExcludedRange* ranges, const uint8_t* buf, uint32_t p, uint32_t n, uint32_t sig) {
  return sector_sig<1>(ranges, buf, p, n, sig);
}

// The order of steps is fixed by the streams and the memory layout: the counts at the head of
// stream 2 size the tables, and stream 3 is then read front to back. Without build the pieces stay
// unread, so the shift functions and the walker must not be used.
void read_sector_map(SectorMapDesc* d, bool build) {
  const uint32_t sz = wdxG.sectorSz;
  d->newCount = div_up(wdxG.newSize, sz);
  d->oldCount = div_up(wdxG.oldSize, sz);
  const uint32_t N = d->newCount, O = d->oldCount;
  const uint32_t n = N > O ? N : O;
  if (n > MAX_SECTORS) {
    fail_corrupt();
    return;
  }
  MemoryStream* s2 = stream_whole(2);
  if (!s2) return;
  d->stream2 = ram_addr(s2);
  // The apply context gets its own copy of the control stream, so its reading position is
  // independent of the one moved here.
  wdxG.apply->control = *s2;
  const uint32_t m = n + 2;
  const uint32_t recs = mal_allocate_sub(m * sizeof(SectorRecord));
  if (!recs) return;
  wdxG.sectorRecords = ram_ptr<SectorRecord>(recs);
  mem_set(wdxG.sectorRecords, 0, m * sizeof(SectorRecord));
  // Marks the free start. What is taken from the low end after this is given back on leaving,
  // while the sector records below the mark and the tables taken from the upper end stay.
  const uint32_t low = mal_allocate(0);
  if (image_failed(stream_open(3))) return;
  d->stream3 = ram_addr(&wdxG.streams[3]);
  d->deps = mal_allocate_from_end(m * sizeof(DepEntry));
  const uint32_t table = mal_allocate_from_end((comp_extra_slots() + m) * 4);
  if (wdxG.error) return;
  mem_set(ram_ptr(d->deps), 0, m * sizeof(DepEntry));
  wdxG.sectorRecordTable = ram_ptr<uint32_t>(table);
  const uint32_t P = mem_read_le32(s2);
  const uint32_t G = mem_read_le32(s2);
  const uint32_t L = mem_read_le16(s2);
  if (wdxG.error) return;
  // With this limit the table sizes in bytes cannot overflow: 0x1000000 pieces of 12 bytes are
  // 0x0C000000.
  if (P > 0x00FFFFFF || G > 0x00FFFFFF) {
    fail_corrupt();
    return;
  }
  d->pieces = d->wPiece = mal_allocate_from_end((P + 1) * sizeof(CopyPiece));
  // Only an upper figure; build_copy_pieces replaces it by the true count.
  d->pieceCount = P + O + N;
  d->pieceBound = P;
  d->groupBound = G;
  d->groups = mal_allocate_from_end(G * sizeof(PieceGroup) + 24);
  const uint32_t slots = mal_allocate_from_end(L * sizeof(SlotRecord));
  d->slotBound = L;
  if (wdxG.error) return;
  d->orderCount = read_sector_order(ram_ptr<DeltaStream>(d->stream3), ram_ptr<SlotRecord>(slots), L, n);
  if (wdxG.error) return;
  read_sector_signatures(d, ram_ptr<DeltaStream>(d->stream3), N, O);
  if (wdxG.error) return;
  if (!build) {
    mal_set_free_start(low);
    return;
  }
  d->cacheGroup = 0;
  d->cachePiece = 0;
  build_copy_pieces(d, s2);
  // Released before the sort, which takes its scratch table from this same free RAM.
  mal_set_free_start(low);
  if (wdxG.error) return;
  sort_groups(d);
}

// Returns what to add to old position x to get its new one. It tries the piece of the last hit,
// then that hit's group, and only then searches all groups. A position in the gap behind a piece
// takes that piece's shift: after a piece from 100 to 140 of length 50, x = 160 still gives +40 if
// no later piece starts by then.
int32_t shift_old_to_new(SectorMapDesc* d, uint32_t x) {
  if (x >= d->oldTotal) return 0;
  CopyPiece* pieces = map_pieces(d);
  PieceGroup* groups = ram_ptr<PieceGroup>(d->groups);
  const CopyPiece& c = pieces[d->cachePiece];
  if (x >= c.oldOffset && x - c.oldOffset < c.length) return static_cast<int32_t>(c.newOffset - c.oldOffset);
  const PieceGroup* g = &groups[d->cacheGroup];
  // g[1] can be read for the last group as well, because the closing group follows it.
  if (x < g->firstOld || x >= g[1].firstOld) {
    const int32_t gi = range_floor_old(groups, x, d->groupCount);
    if (gi < 0) return 0;
    d->cacheGroup = static_cast<uint32_t>(gi);
    g = &groups[gi];
  }
  const int32_t pi = range_floor_old(pieces + g->firstIndex, x, g->count);
  if (pi < 0) return 0;
  d->cachePiece = g->firstIndex + static_cast<uint32_t>(pi);
  const CopyPiece& p = pieces[d->cachePiece];
  return static_cast<int32_t>(p.newOffset - p.oldOffset);
}

// Pieces ascend in new offsets over the whole table, so one search is enough and no groups are
// needed.
int32_t shift_new_to_old(SectorMapDesc* d, uint32_t y) {
  if (y >= d->newTotal) return 0;
  const int32_t pi = range_floor_new(map_pieces(d), y, d->pieceCount);
  if (pi < 0) return 0;
  const CopyPiece& p = map_pieces(d)[pi];
  return static_cast<int32_t>(p.oldOffset - p.newOffset);
}

// Bytes done and the running section's steps make up the percentage. With a scout pass these count
// for 80 percent and the verified sectors for 20: half the bytes and all sectors give 40 + 20 =
// 60. For scout-only operations the verified sectors count alone.
void report_progress() {
  const uint32_t T = wdxG.totalNewSize;
  uint32_t unit = (T + 99) / 100;
  if (unit == 0) unit = 1;
  uint32_t u = wdxG.doneNewBytes / unit;
  if (wdxG.sectorMap && wdxG.sectorMap->orderCount)
    u += ((wdxG.sectionSteps * 50) / wdxG.sectorMap->orderCount) * (wdxG.newSize / unit) / 100;
  if (wdxG.op != OP_NO_SCOUT) u = u * 80 / 100;
  if (wdxG.verifiedSectors > wdxG.totalSectors) wdxG.verifiedSectors = wdxG.totalSectors;
  uint32_t pct = u;
  if (wdxG.op != OP_NO_SCOUT && wdxG.totalSectors) {
    const uint32_t v = wdxG.verifiedSectors * 100 / wdxG.totalSectors;
    pct = (wdxG.op == OP_ONLY_SCOUT || wdxG.op == OP_SCOUT_SAVE) ? v : u + v * 20 / 100;
  }
  if (pct > wdxG.lastPercent) {
    // A failure already recorded stays (the callback may answer 0).
    const EngineError r = wdxG.callbacks.progress(pct < 100 ? pct : 100);
    if (!wdxG.error) wdxG.error = r;
    wdxG.lastPercent = pct;
  }
}

void walk_position_start(SectorMapDesc* d, uint32_t k) {
  const uint32_t s = wdxG.order[k];
  d->wSector = s;
  d->wPosition = k;
  const SectorRecord& r = wdxG.sectorRecords[s];
  d->start_sect = r.w[3];
  // A sector past the new image's end gets an empty range and the piece index behind the table, so
  // walk_next_range returns 0 at once.
  d->end_sect = s < d->newCount ? wdxG.sectorRecords[s + 1].w[3] : r.w[3];
  d->wPiece = s < d->newCount ? r.w[5] : d->pieceCount;
  // A compressed sector's record stands at its rebuild start, which may lie
  // before the sector: on to the first piece that ends after its start.
  if (wdxG.compType) {
    const CopyPiece* pieces = map_pieces(d);
    while (d->wPiece < d->pieceCount && pieces[d->wPiece].newOffset + pieces[d->wPiece].length <= d->start_sect)
      d->wPiece++;
  }
  const CopyPiece& p = map_pieces(d)[d->wPiece];
  // A sector starting at 0x1000 in a piece that starts at 0xF00 begins 0x100 bytes into it. If the
  // piece starts later, literal bytes come first and the offset is 0.
  d->wPieceOffset = (d->wPiece < d->pieceCount && p.newOffset <= d->start_sect) ? d->start_sect - p.newOffset : 0;
}

// The next stretch of the sector's new range whose old bytes lie in one old
// sector: starts at (wPiece, wPieceOffset); wLength bytes over wPieces
// pieces; old sector wOldIndex. Afterwards the walk stands behind it.
uint32_t walk_next_range(SectorMapDesc* d) {
  const CopyPiece* pieces = map_pieces(d);
  const uint32_t sz = wdxG.sectorSz;
  // Skip what is used up, and empty pieces.
  while (d->wPiece < d->pieceCount && d->wPieceOffset >= pieces[d->wPiece].length) {
    d->wPiece++;
    d->wPieceOffset = 0;
  }
  if (d->wPiece >= d->pieceCount) return 0;
  const CopyPiece* c = &pieces[d->wPiece];
  if (c->newOffset + d->wPieceOffset >= d->end_sect) return 0;
  const uint32_t oldPos = c->oldOffset + d->wPieceOffset;
  if (wdxG.compType && d->oldStarts) {
    // Old sectors by their starts in the uncompressed old stream.
    const uint32_t* st = ram_ptr<uint32_t>(d->oldStarts);
    uint32_t lo = 0, hi = d->oldCount;  // last start at or below oldPos
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo + 1) / 2;
      // Rounding mid up lets lo = mid make progress. Of several equal starts the last is found,
      // which passes over empty old sectors: with 0, 100, 100, 180, position 100 belongs to sector
      // 2.
      if ((st[mid] & 0x3FFFFFFF) <= oldPos) lo = mid;
      else hi = mid - 1;
    }
    d->wOldIndex = lo;
    d->wOldStart = st[lo];
    d->wOldEnd = st[lo + 1];
  } else {
    d->wOldIndex = oldPos / sz;
    d->wOldStart = d->wOldIndex * sz;
    d->wOldEnd = d->wOldStart + sz;
  }
  d->wOldPosition = wdxG.orderOfSector[d->wOldIndex];
  d->wLength = 0;
  d->wPieces = 0;
  d->wStartPiece = d->wPiece;
  d->wStartOffset = d->wPieceOffset;
  uint32_t pi = d->wPiece, off = d->wPieceOffset;
  // Adds up bytes as long as they stay in both the new sector and the one old sector. Literal
  // bytes between two pieces are not counted, so wLength can be less than the new range the
  // stretch spans.
  for (;;) {
    c = &pieces[pi];
    const uint32_t newAt = c->newOffset + off, oldAt = c->oldOffset + off;
    uint32_t take = c->length - off;
    if (d->end_sect - newAt < take) take = d->end_sect - newAt;
    if (d->wOldEnd - oldAt < take) take = d->wOldEnd - oldAt;
    d->wLength += take;
    d->wPieces++;
    // A sector end cuts the piece. With 0x800 bytes left, the new sector's end 0x300 away and the
    // old one's 0x500 away, 0x300 are taken and the next call goes on inside the same piece.
    if (take < c->length - off) {
      off += take;
      break;
    }
    pi++;
    off = 0;
    if (pi >= d->pieceCount) break;
    const CopyPiece* nx = &pieces[pi];
    if (nx->newOffset >= d->end_sect || nx->oldOffset < d->wOldStart || nx->oldOffset >= d->wOldEnd) break;
  }
  d->wPiece = pi;
  d->wPieceOffset = off;
  return 1;
}
