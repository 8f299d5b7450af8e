/*
 * Maps code reference targets between old and new image positions. read_translation_tables loads
 * the shift lists from stream 4 and, from stream 5, the sectors' places in that stream with their
 * countdowns. translate then combines the sector map's shift with list shifts, except when the
 * countdown runs out and stream 5 supplies a delta and the next countdown. Each call uses up one
 * count, so calls must come in the order the stream was made for; translation_save and
 * translation_seek carry that position from sector to sector.
 */
#include "engine/image/translation.h"

#include "engine/image/backup.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

DeltaStream* stream5(const TranslationState* t) { return ram_ptr<DeltaStream>(t->stream5); }
SectorMapDesc* map_of(const TranslationState* t) { return ram_ptr<SectorMapDesc>(t->map); }
TranslationPair* pairs(uint32_t addr) { return ram_ptr<TranslationPair>(addr); }

int32_t floor_shift(uint32_t list, uint32_t count, uint32_t pos) {
  if (!list) return 0;
  const int32_t i = pair_floor(pairs(list), pos, count);
  return i < 0 ? 0 : pairs(list)[i].shift;
}

uint64_t free_ram() { return static_cast<uint64_t>(mal_state.curr_finish - mal_state.curr_start); }

// Cumulative {escaped old position, signed shift} pairs from stream 4.
void read_pairs(MemoryStream* m, TranslationPair* out, uint32_t count) {
  uint32_t old = 0;
  int32_t shift = 0;
  for (uint32_t i = 0; i < count && !wdxG.error; i++) {
    // Steps of 16, +4 and then 32, -6 give {16, 4} and {48, -2}. The steps of old are unsigned and
    // add up to the ascending order that pair_floor needs.
    old += mem_read_varint(m);
    shift = static_cast<int32_t>(static_cast<uint32_t>(shift) + static_cast<uint32_t>(mem_read_svarint(m)));
    out[i] = {old, shift};
  }
}

// Words 6 and 7 of the records in update order (plain images), or in the
// order of the SectorRecord pointer table (compressed images).
EngineError read_sector_positions(TranslationState* t) {
  DeltaStream* s = stream5(t);
  SectorMapDesc* d = map_of(t);
  const uint32_t N = d->newCount;
  const uint32_t* table = wdxG.compType ? wdxG.sectorRecordTable : nullptr;
  // The order array holds every sector: the listed ones, then the others.
  uint32_t entries = d->newCount > d->oldCount ? d->newCount : d->oldCount;
  if (wdxG.compType) {
    entries = 0;
    while (table && table[entries]) entries++;
  }
  const uint32_t k = stream_read_varint(s);
  if (wdxG.error) return wdxG.error;
  // k positions, each naming a record; the closing one must exist as well.
  if (k > entries) return image_fail(ENGINE_ERR_CORRUPT_DATA);
  SectorRecord* r = wdxG.sectorRecords;
  auto record = [&](uint32_t j) -> SectorRecord* {
    if (table) return j < entries ? ram_ptr<SectorRecord>(table[j]) : nullptr;
    const uint32_t sec = wdxG.order[j];
    // The order array may name sectors beyond the new count, which have no record; their values
    // are still read to keep the stream and the sum in step.
    return sec < N ? &r[sec] : nullptr;
  };
  SectorRecord* closing = table ? (k < entries ? ram_ptr<SectorRecord>(table[k]) : nullptr) : &r[N];
  uint32_t sum = 0;
  for (uint32_t j = 1; j < k && !wdxG.error; j++) {
    sum += stream_read_varint(s);
    if (SectorRecord* x = record(j)) x->w[6] = sum;
  }
  for (uint32_t j = 1; j < k && !wdxG.error; j++) {
    const uint32_t c = stream_read_varint(s);
    if (SectorRecord* x = record(j)) x->w[7] = c;
  }
  if (wdxG.error) return wdxG.error;
  // Sizes count from here, before c0 is read. With off 100 and sizes 20 and 30, records 1 and 2
  // start at 120 and 150; the first record starts behind c0, at 101 if that takes one byte.
  const uint32_t off = stream_pos(s);
  for (uint32_t j = 1; j < k; j++)
    if (SectorRecord* x = record(j)) x->w[6] += off;
  const uint32_t total = sum + off;
  if (closing) closing->w[6] = total;
  const uint32_t c0 = stream_read_varint(s);
  SectorRecord* first = entries ? record(0) : nullptr;
  if (first) {
    first->w[7] = c0;
    first->w[6] = stream_pos(s);
  }
  t->tablesEnd = stream_pos(s) > total ? stream_pos(s) : total;
  if (table && first && !wdxG.error) translation_seek(t, &first->w[6]);
  return wdxG.error;
}

}  // namespace

// Binary search for the last entry at or below pos; -1 when there is none or the list is empty.
// For old positions 0, 16, 48 and pos 20 it answers 1, and of equal entries it finds the last. The
// list must be ascending.
int32_t pair_floor(const TranslationPair* list, uint32_t pos, uint32_t count) {
  int32_t lo = 0, hi = static_cast<int32_t>(count) - 1, found = -1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (list[mid].old <= pos) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

void pair_merge(TranslationPair* a, TranslationPair* scratch, uint32_t h, uint32_t c) {
  uint32_t i = 0, j = h, o = 0;
  while (i < h && j < c) scratch[o++] = a[i].old > a[j].old ? a[j++] : a[i++];
  while (i < h) scratch[o++] = a[i++];
  while (j < c) scratch[o++] = a[j++];
  for (uint32_t x = 0; x < c; x++) a[x] = scratch[x];
}

void pair_sort(TranslationPair* a, TranslationPair* scratch, uint32_t c) {
  if (c < 2) return;
  const uint32_t h = c / 2;
  if (c >= 4) pair_sort(a, scratch, h);
  if (h < c - 1) pair_sort(a + h, scratch, c - h);
  pair_merge(a, scratch, h, c);
}

// Builds list N, which is list A keyed by new position, for translate_reverse. An old position
// 0x1000 with shift 4 and sector shift 0x200 becomes {0x1204, 4}. The moves can change the order,
// hence the sort.
void build_shifted_pairs(TranslationState* t) {
  const uint32_t c = t->countA;
  if (!t->listA || !c) return;
  if (2 * 8 * static_cast<uint64_t>(c) > free_ram()) {
    image_fail(ENGINE_ERR_NO_MEMORY);
    return;
  }
  const uint32_t n = mal_allocate(8 * c);
  if (!n) return;
  SectorMapDesc* d = map_of(t);
  const TranslationPair* A = pairs(t->listA);
  TranslationPair* N = pairs(n);
  N[0] = {0, 0};
  for (uint32_t i = 1; i < c; i++) {
    const TranslationPair& p = A[i];
    const uint32_t moved = p.old + static_cast<uint32_t>(p.shift);
    if (p.old == PAIR_CLOSE) N[i] = {PAIR_CLOSE, 0};
    else if (p.old >= d->oldTotal) N[i] = {moved, p.shift};
    else N[i] = {moved + static_cast<uint32_t>(shift_old_to_new(d, p.old)), p.shift};
  }
  // The scratch is free RAM that is not reserved, so nothing may be allocated during the sort; the
  // check above covers list and scratch, 16 bytes a pair.
  pair_sort(N, pairs(mal_state.curr_start), c);
  t->listN = n;
  t->countN = c;
}

EngineError read_translation_tables(TranslationState* t) {
  t->stream5 = ram_addr(&wdxG.streams[5]);
  t->map = ram_addr(wdxG.sectorMap);
  if (const EngineError e = stream_open(5)) return e;
  DeltaStream* s = stream5(t);
  const uint32_t n = stream_read_le32(s);
  if (wdxG.error) return wdxG.error;
  if (n == 1) return 0;
  const bool two = wdxG.flags2 & F2_TWO_LISTS;
  const uint32_t m = two ? stream_read_le32(s) : 0;
  if (wdxG.error) return wdxG.error;
  // n includes the two fixed pairs, {0, 0} and the closing one, so n = 5 reads 3 pairs. countB, in
  // contrast, leaves the closing pair out.
  const uint64_t countA = n < 2 ? 2 : n;
  const uint64_t entriesB = two ? static_cast<uint64_t>(m) + 1 : 0;
  // Each pair read takes at least two bytes of stream 4.
  const uint64_t stream4 = stream_size(4);
  if (wdxG.error) return wdxG.error;
  if (2 * ((countA - 2) + (two ? m : 0)) > stream4) return image_fail(ENGINE_ERR_CORRUPT_DATA);
  // Lists A and B, stream 4 whole, and list N with its sort scratch later.
  if (8 * (countA + entriesB) + stream4 + sizeof(MemoryStream) + 16 * countA > free_ram())
    return image_fail(ENGINE_ERR_NO_MEMORY);
  const uint32_t a = mal_allocate(static_cast<uint32_t>(8 * countA));
  const uint32_t b = two ? mal_allocate(static_cast<uint32_t>(8 * entriesB)) : 0;
  if (!a || (two && !b)) return image_fail(ENGINE_ERR_NO_MEMORY);
  const uint32_t before = mal_state.curr_start;
  MemoryStream* m4 = stream_whole(4);
  if (!m4) return image_fail(ENGINE_ERR_CORRUPT_DATA);
  TranslationPair* A = pairs(a);
  A[0] = {0, 0};
  read_pairs(m4, A + 1, static_cast<uint32_t>(countA - 2));
  A[countA - 1] = {PAIR_CLOSE, 0};
  if (two) {
    TranslationPair* B = pairs(b);
    read_pairs(m4, B, m);
    B[m] = {PAIR_CLOSE, 0};
  }
  // Gives back the RAM of stream 4 behind the lists. The pointer to it must be cleared too, as
  // build_shifted_pairs allocates over the same room.
  mal_set_free_start(before);
  wdxG.memStreams[4] = 0;
  if (wdxG.error) return wdxG.error;
  t->listA = a;
  t->countA = static_cast<uint32_t>(countA);
  t->cachedA = 0;
  t->listB = b;
  t->countB = m;
  if (const EngineError e = read_sector_positions(t)) return e;
  t->nextBoundary = BOUNDARY_NONE;
  t->kept = wdxG.flags2 & F2_TWO_LISTS;
  if (two) build_shifted_pairs(t);
  return wdxG.error;
}

uint32_t translate_one_list(TranslationState* t, uint32_t pos, uint32_t target) {
  (void)pos;
  SectorMapDesc* d = map_of(t);
  const uint32_t s = static_cast<uint32_t>(shift_old_to_new(d, target));
  // A countdown of 3 sends two calls through the list and the third to stream 5.
  if (--t->countdown != 0) {
    if (!t->listA || !t->countA) return target + s;
    const TranslationPair* A = pairs(t->listA);
    uint32_t i = t->cachedA;
    // Tries the entry of the last search first; the test of i + 1 keeps the read of A[i + 1]
    // inside the list.
    if (!(i + 1 < t->countA && A[i].old <= target && target < A[i + 1].old)) {
      const int32_t f = pair_floor(A, target, t->countA);
      if (f < 0) return target + s;
      i = t->cachedA = static_cast<uint32_t>(f);
    }
    return target + s + static_cast<uint32_t>(A[i].shift);
  }
  DeltaStream* s5 = stream5(t);
  const uint32_t dlt = static_cast<uint32_t>(stream_read_svarint(s5));
  t->countdown = stream_read_varint(s5);
  // The delta replaces the list shift but not the sector shift.
  return target + s + dlt;
}

// Takes kept from the record under the cursor, then moves on and notes the new offset where the
// following record begins. After the last record no boundary remains, so its kept value holds on.
void piece_cursor_next(TranslationState* t) {
  if (!t->pieceCursor || t->pieceCursor >= t->pieceEnd) {
    t->nextBoundary = BOUNDARY_NONE;
    return;
  }
  const PieceRecord* r = ram_ptr<PieceRecord>(t->pieceCursor);
  t->kept = r->keep != KEEP_NONE ? 1 : 0;
  t->pieceCursor += sizeof(PieceRecord);
  if (t->pieceCursor >= t->pieceEnd) {
    t->nextBoundary = BOUNDARY_NONE;
    return;
  }
  const PieceRecord* next = ram_ptr<PieceRecord>(t->pieceCursor);
  SectorMapDesc* d = map_of(t);
  if (next->piece >= d->pieceCount) {
    t->nextBoundary = BOUNDARY_NONE;
    image_fail(ENGINE_ERR_CORRUPT_DATA);
    return;
  }
  t->nextBoundary = next->offset + map_pieces(d)[next->piece].newOffset;
}

uint32_t translate_two_lists(TranslationState* t, uint32_t pos, uint32_t target) {
  SectorMapDesc* d = map_of(t);
  const uint32_t s = static_cast<uint32_t>(shift_old_to_new(d, target));
  if (--t->countdown != 0) return target + static_cast<uint32_t>(floor_shift(t->listA, t->countA, target)) + s;
  DeltaStream* s5 = stream5(t);
  const uint32_t dlt = static_cast<uint32_t>(stream_read_svarint(s5));
  while (t->nextBoundary <= pos && t->nextBoundary != BOUNDARY_NONE && !wdxG.error) piece_cursor_next(t);
  // kept matters only here, so the cursor is brought up to pos just on this path. For target
  // 0x1000, delta 8 and sector shift 0x200 the result is 0x1008 if kept, else 0x1208.
  const uint32_t r = t->kept ? target + dlt : target + dlt + s;
  t->countdown = stream_read_varint(s5);
  return r;
}

uint32_t translate_reverse(TranslationState* t, uint32_t pos, uint32_t target) {
  (void)pos;
  if (--t->countdown != 0) {
    const uint32_t cs = static_cast<uint32_t>(floor_shift(t->listN, t->countN, target));
    const uint32_t bs = static_cast<uint32_t>(floor_shift(t->listB, t->countB, target));
    // The list shift comes off first, since the sector map is asked about the position without it.
    // Target 0x1204 with cs 4, bs 0 and a map shift of -0x200 gives 0x1000.
    const uint32_t q = static_cast<uint32_t>(shift_new_to_old(map_of(t), target - cs));
    return target - bs - cs + q;
  }
  DeltaStream* s5 = stream5(t);
  const uint32_t dlt = static_cast<uint32_t>(stream_read_svarint(s5));
  t->countdown = stream_read_varint(s5);
  return target - dlt;
}

uint32_t translate(TranslationState* t, uint32_t pos, uint32_t target) {
  switch (t->mode) {
    case TRANSLATE_TWO_LISTS: return translate_two_lists(t, pos, target);
    case TRANSLATE_REVERSE: return translate_reverse(t, pos, target);
    default: return translate_one_list(t, pos, target);
  }
}

void translation_save(TranslationState* t, uint32_t saved[2]) {
  saved[0] = t->stream5 ? stream_pos(stream5(t)) : 0;
  // Stored one lower, as in w[7] of the sector records: 0 means the next call reads stream 5.
  saved[1] = t->countdown - 1;
}

void translation_seek(TranslationState* t, const uint32_t saved[2]) {
  if (t->stream5) stream_seek(stream5(t), saved[0]);
  t->countdown = saved[1] + 1;
  // A boundary of 0 makes the next stream 5 delta in translate_two_lists run piece_cursor_next
  // first and so refresh kept.
  if ((wdxG.flags & IUF_IFS) && !(wdxG.flags2 & F2_REVERSE)) t->nextBoundary = 0;
}

void translation_finish(TranslationState* t) {
  // Moves forward only: a pass that stopped short leaves stream 5 at the end of the tables, and a
  // position past that is kept.
  if (t->stream5 && stream_pos(stream5(t)) < t->tablesEnd) stream_seek(stream5(t), t->tablesEnd);
}
