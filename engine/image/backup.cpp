#include "engine/image/backup.h"

#include "board/platform/mem_ops.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

PieceRecord* PieceRecords;

namespace {

CopyPiece* pieces() { return map_pieces(wdxG.sectorMap); }

bool is_whole_sector_keep(uint32_t k) { return k != KEEP_NONE && k > KEEP_WHOLE_SECTOR - wdxG.ramSlots; }

// Bytes of a slot that may hold data: the last buffer ends with the tag.
uint32_t slot_capacity(uint32_t slot) {
  const bool tagged = (wdxG.flags & IUF_BACKUP_TAG) && slot == wdxG.numBuffers - 1;
  return tagged ? wdxG.sectorSz - BACKUP_TAG_SIZE : wdxG.sectorSz;
}

// Calls fn(piece, start in piece, length) for every piece part of the
// stretch from record r to record next.
template <typename F>
void for_each_part(const PieceRecord& r, const PieceRecord& next, F&& fn) {
  const CopyPiece* pc = pieces();
  const uint32_t count = wdxG.sectorMap->pieceCount;
  for (uint32_t j = r.piece; j <= next.piece && j < count; j++) {
    const uint32_t start = j == r.piece ? r.offset : 0;
    const uint32_t end = j == next.piece ? next.offset : pc[j].length;
    if (end > start) fn(pc[j], start, end - start);
  }
}

// Reads the old bytes of a stretch (they lie in one old sector) into the
// second sector buffer; answers that buffer biased by the range start.
const uint8_t* read_span_source(const PieceRecord& r, const PieceRecord& next) {
  uint32_t lo = 0xFFFFFFFF, hi = 0;
  for_each_part(r, next, [&](const CopyPiece& p, uint32_t start, uint32_t len) {
    if (p.oldOffset + start < lo) lo = p.oldOffset + start;
    if (p.oldOffset + start + len > hi) hi = p.oldOffset + start + len;
  });
  if (hi <= lo) return wdxG.sectorBuffer2;
  if (hi - lo > wdxG.sectorSz) {
    wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    return nullptr;
  }
  wdxG.error = wdxG.callbacks.readSource(lo, wdxG.sectorBuffer2, hi - lo);
  if (wdxG.error) return nullptr;
  return wdxG.sectorBuffer2 - lo;
}

void copy_span_from_source(const PieceRecord& r, const PieceRecord& next, uint8_t* base) {
  const uint8_t* src = read_span_source(r, next);
  if (!src) return;
  for_each_part(r, next, [&](const CopyPiece& p, uint32_t start, uint32_t len) {
    mem_copy(base + p.newOffset + start, src + p.oldOffset + start, len);
  });
}

void copy_span_from_ram(const PieceRecord& r, const PieceRecord& next, uint8_t* base) {
  const uint32_t sz = wdxG.sectorSz;
  uint32_t k = r.keep;
  const bool whole = is_whole_sector_keep(k);
  const uint32_t slot = KEEP_WHOLE_SECTOR - k;
  for_each_part(r, next, [&](const CopyPiece& p, uint32_t start, uint32_t len) {
    if (wdxG.error) return;
    uint8_t* dst = base + p.newOffset + start;
    // A whole-sector slot holds the old sector as it stood.
    const uint32_t at = whole ? slot * sz + (p.oldOffset + start) % sz : k;
    if (RamCopyArea) mem_copy(dst, RamCopyArea + at, len);
    else wdxG.error = wdxG.callbacks.readBackup(at / sz, at % sz, dst, len);
    if (!whole) k += len;
  });
}

// Copies the stretch's old bytes into a slot image (area = the slot's
// first byte) at its keep position.
void copy_span_to_slot(const PieceRecord& r, const PieceRecord& next, uint8_t* area, uint32_t slot) {
  const uint8_t* src = read_span_source(r, next);
  if (!src) return;
  uint32_t k = r.keep - slot * wdxG.sectorSz;
  for_each_part(r, next, [&](const CopyPiece& p, uint32_t start, uint32_t len) {
    mem_copy(area + k, src + p.oldOffset + start, len);
    k += len;
  });
}

// Places a front part of an n-byte kept run read at position p and written
// at w in the first slot from *slot on that accepts it; answers the bytes
// placed (0: no slot accepts).
uint32_t ram_slot_assign(uint32_t* keep, uint32_t p, uint32_t w, uint32_t n, uint32_t* slot, uint32_t* fills) {
  const uint32_t sz = wdxG.sectorSz;
  for (uint32_t i = *slot; i < wdxG.ramSlots; i++) {
    SlotRecord* r = ram_ptr<SlotRecord>(wdxG.slotCursors[i]);
    while (r[1].from <= p && r[1].from < wdxG.sectorMap->orderCount) {
      if (r->used != KEEP_WHOLE_SECTOR) r->used = fills[i] - i * sz;
      fills[i] = i * sz;
      r++;
    }
    wdxG.slotCursors[i] = ram_addr(r);
    if (r->used == KEEP_WHOLE_SECTOR) {
      if (static_cast<uint16_t>(r->pos - r->span) == w && w >= r->from) {
        *keep = KEEP_WHOLE_SECTOR - i;
        *slot = i;
        return n;
      }
      continue;
    }
    if (w < r->from) continue;
    const uint32_t d = p - w;
    if (!(d > r->span || (d == r->span && p <= r->pos))) continue;
    uint32_t placed = n;
    if (d == r->span && p == r->pos) {
      if (r->used > n) {
        r->used -= n;
      } else if (r->used > 0) {
        placed = r->used;
        r->used = 0;
      } else {
        continue;
      }
    }
    // Every placement stays inside its slot (and off the tag).
    if (fills[i] - i * sz + placed > slot_capacity(i)) {
      wdxG.error = ENGINE_ERR_CORRUPT_DATA;
      return 0;
    }
    *keep = fills[i];
    fills[i] += placed;
    *slot = i;
    return placed;
  }
  return 0;
}

void advance(uint32_t* piece, uint32_t* off, uint32_t k) {
  const CopyPiece* pc = pieces();
  while (k && *piece < wdxG.sectorMap->pieceCount) {
    const uint32_t avail = pc[*piece].length - *off;
    if (k < avail) {
      *off += k;
      return;
    }
    k -= avail;
    (*piece)++;
    *off = 0;
  }
}

uint32_t section_sectors(const SectorMapDesc* d) { return d->newCount > d->oldCount ? d->newCount : d->oldCount; }

}  // namespace

EngineError build_dependencies(SectorMapDesc* d) {
  const uint32_t sz = wdxG.sectorSz;
  const uint32_t n = section_sectors(d);
  const uint32_t K = d->orderCount;
  wdxG.ramSlots = wdxG.numBuffers;
  const uint32_t fillsAddr = mal_allocate_from_end((wdxG.ramSlots + 1) * 4);
  const uint32_t startsAddr = mal_allocate_from_end((n + 1) * 4);
  if (wdxG.error) return wdxG.error;
  uint32_t* fills = ram_ptr<uint32_t>(fillsAddr);
  uint32_t* posStart = ram_ptr<uint32_t>(startsAddr);
  for (uint32_t i = 0; i < wdxG.ramSlots; i++) {
    fills[i] = i * sz;
    wdxG.slotCursors[i] = wdxG.slotLists[i];
  }
  DepEntry* deps = ram_ptr<DepEntry>(d->deps);
  // Records in position order go to free RAM at the low end first.
  const uint32_t tmpAddr = mal_allocate(0);
  PieceRecord* tmp = ram_ptr<PieceRecord>(tmpAddr);
  const uint32_t room = (mal_allocate_from_end(0) - tmpAddr) / sizeof(PieceRecord);
  uint32_t count = 0;
  auto add = [&](uint32_t piece, uint32_t w, uint32_t p, uint32_t keep, uint32_t off) {
    if (count >= room) {
      wdxG.error = ENGINE_ERR_NO_MEMORY;
      return;
    }
    tmp[count++] = {piece, static_cast<uint16_t>(w), static_cast<uint16_t>(p), keep, off};
    deps[w].writerCount++;
  };
  for (uint32_t p = 0; p < n && !wdxG.error; p++) {
    posStart[p] = count;
    walk_position_start(d, p);
    while (!wdxG.error && walk_next_range(d)) {
      const uint32_t w = d->wOldPosition;
      uint32_t piece = d->wStartPiece, off = d->wStartOffset, len = d->wLength;
      if (p < w || p >= K) {
        if (d->wOldIndex < d->oldCount) add(piece, w, p, KEEP_NONE, off);
        continue;
      }
      uint32_t slot = 0;
      while (len && !wdxG.error) {
        uint32_t keep = 0;
        const uint32_t placed = ram_slot_assign(&keep, p, w, len, &slot, fills);
        if (!placed) {
          // The slot plan has no room for data a later sector needs.
          if (!wdxG.error) wdxG.error = ENGINE_ERR_CORRUPT_DATA;
          break;
        }
        add(piece, w, p, keep, off);
        advance(&piece, &off, placed);
        len -= placed;
      }
    }
  }
  if (wdxG.error) return wdxG.error;
  posStart[n] = count;
  mal_allocate(count * sizeof(PieceRecord));
  const uint32_t finalAddr = mal_allocate_from_end((count + 2) * sizeof(PieceRecord));
  if (wdxG.error) return wdxG.error;
  PieceRecords = ram_ptr<PieceRecord>(finalAddr);
  const CopyPiece* pc = pieces();
  PieceRecords[0] = {0, 0, 0, KEEP_NONE, 0u - pc[0].newOffset};
  uint32_t at = 1;
  for (uint32_t s = 0; s < n; s++) {
    deps[s].recordStart = at;
    const uint32_t p = wdxG.orderOfSector[s];
    for (uint32_t j = posStart[p]; j < posStart[p + 1]; j++) PieceRecords[at++] = tmp[j];
  }
  deps[n].recordStart = at;
  PieceRecords[at] = {d->pieceCount, 0, 0, KEEP_NONE, 0};
  mal_set_free_start(tmpAddr);
  for (uint32_t i = 0; i < wdxG.ramSlots; i++) {
    SlotRecord* r = ram_ptr<SlotRecord>(wdxG.slotCursors[i]);
    if (r->used != KEEP_WHOLE_SECTOR) r->used = fills[i] - i * sz;
    wdxG.slotCursors[i] = wdxG.slotLists[i];
  }
  return 0;
}

EngineError keep_pieces(uint32_t p, uint32_t s, uint8_t* base) {
  const DepEntry* deps = ram_ptr<DepEntry>(wdxG.sectorMap->deps);
  for (uint32_t j = deps[s].recordStart; j < deps[s + 1].recordStart && !wdxG.error; j++) {
    const PieceRecord& r = PieceRecords[j];
    if (r.writer <= p && r.keep != KEEP_NONE) copy_span_from_ram(r, PieceRecords[j + 1], base);
    else copy_span_from_source(r, PieceRecords[j + 1], base);
  }
  return wdxG.error;
}

namespace {

// Fills every slot whose period starts at p from the old image and writes
// it to its backup buffer, before the sector at p is overwritten. A period
// that starts at the position being written when power failed (2p below the
// resume point) is not filled again: its buffer already holds its data.
EngineError backup_slot_copy(uint32_t p, uint32_t R) {
  const uint32_t sz = wdxG.sectorSz;
  const SectorMapDesc* d = wdxG.sectorMap;
  const DepEntry* deps = ram_ptr<DepEntry>(d->deps);
  for (uint32_t i = 0; i < wdxG.ramSlots && !wdxG.error; i++) {
    SlotRecord* r = ram_ptr<SlotRecord>(wdxG.slotCursors[i]);
    while (r->from < p) r++;
    wdxG.slotCursors[i] = ram_addr(r);
    if (r->from != p || 2 * p < R) continue;
    uint8_t* area = RamCopyArea ? RamCopyArea + i * sz : wdxG.sectorBuffer;
    // Bytes the plan leaves free are 0xFF, so the buffer's content is fixed.
    mem_set(area, 0xFF, sz);
    if (r->used == KEEP_WHOLE_SECTOR) {
      const uint32_t so = wdxG.order[static_cast<uint16_t>(r->pos - r->span)];
      if (so < d->oldCount) {
        const uint32_t at = so * sz;
        const uint32_t len = wdxG.oldSize - at < sz ? wdxG.oldSize - at : sz;
        wdxG.error = wdxG.callbacks.readSource(at, area, len);
      }
    }
    const uint32_t stop = r[1].from < d->orderCount ? r[1].from : d->orderCount;
    for (uint32_t k = p; k < stop && !wdxG.error; k++) {
      const uint32_t s = wdxG.order[k];
      for (uint32_t j = deps[s].recordStart; j < deps[s + 1].recordStart && !wdxG.error; j++) {
        const PieceRecord& pr = PieceRecords[j];
        if (pr.keep != KEEP_NONE && !is_whole_sector_keep(pr.keep) && pr.keep / sz == i)
          copy_span_to_slot(pr, PieceRecords[j + 1], area, i);
      }
    }
    if (wdxG.error) return wdxG.error;
    wdxG.error = wdxG.callbacks.writeBackup(i, area, sz);
  }
  return wdxG.error;
}

}  // namespace

// ---- XOR backup (IFS) ----
//
// Every kept stretch gets a byte range in one backup space of the buffers;
// stretches whose lifetimes (writer to reader) do not overlap share bytes.
// Before the sector loop all of them are XORed into one buffer written once
// while every source is intact. On a resume the stretches of finished
// readers (regenerated from the new sectors) and of writers not yet run
// (read from the old image) are XORed out again, which leaves exactly the
// stretches that only the backup still holds.

uint32_t XorBackupLength;

namespace {

struct IfsRun {
  uint32_t piece, off, len;
  uint16_t writer, reader;
  uint32_t kept;       // 1: saved
  uint32_t firstPart;  // its parts in the parts array
  uint32_t parts;
};
struct IfsPart {
  uint32_t keep, len;
};
struct Placed {
  uint32_t start, end, reader;
};

// Positions whose kept stretches are protected at that position.
uint32_t* protect_list(const DepEntry& e) { return ram_ptr<uint32_t>(e.protectList); }

EngineError protect_pieces(uint32_t p, uint8_t* xorBuf) {
  const DepEntry& e = ram_ptr<DepEntry>(wdxG.sectorMap->deps)[p];
  const uint32_t* list = protect_list(e);
  for (uint32_t i = 0; i < e.protectCount && !wdxG.error; i++) {
    const PieceRecord& r = PieceRecords[list[i]];
    if (r.keep == KEEP_NONE || r.reader >= wdxG.sectorMap->orderCount) continue;
    const uint8_t* src = read_span_source(r, PieceRecords[list[i] + 1]);
    if (!src) break;
    uint32_t k = r.keep;
    for_each_part(r, PieceRecords[list[i] + 1], [&](const CopyPiece& pc, uint32_t start, uint32_t len) {
      mem_copy(RamCopyArea + k, src + pc.oldOffset + start, len);
      if (xorBuf)
        for (uint32_t j = 0; j < len; j++) xorBuf[k + j] ^= RamCopyArea[k + j];
      k += len;
    });
  }
  return wdxG.error;
}

}  // namespace

EngineError build_dependencies_ifs(SectorMapDesc* d, uint32_t budget) {
  const uint32_t n = section_sectors(d);
  const uint32_t K = d->orderCount;
  DepEntry* deps = ram_ptr<DepEntry>(d->deps);
  const uint32_t lo = mal_allocate(0);
  auto walk = [&](auto&& fn) {
    for (uint32_t p = 0; p < n && !wdxG.error; p++) {
      walk_position_start(d, p);
      while (!wdxG.error && walk_next_range(d)) fn(p);
    }
  };
  uint32_t runCount = 0;
  walk([&](uint32_t) { runCount++; });
  const uint32_t runsAddr = mal_allocate(runCount * sizeof(IfsRun) + 4);
  const uint32_t orderAddr = mal_allocate(runCount * 4 + 4);
  const uint32_t partsAddr = mal_allocate(2 * runCount * sizeof(IfsPart) + 8);
  const uint32_t placedAddr = mal_allocate(2 * runCount * sizeof(Placed) + 12);
  if (wdxG.error) return wdxG.error;
  IfsRun* runs = ram_ptr<IfsRun>(runsAddr);
  uint32_t* byWriter = ram_ptr<uint32_t>(orderAddr);
  IfsPart* parts = ram_ptr<IfsPart>(partsAddr);
  Placed* placed = ram_ptr<Placed>(placedAddr);
  const uint32_t partRoom = 2 * runCount + 1, placedRoom = 2 * runCount + 1;
  uint32_t r = 0, keptCount = 0;
  walk([&](uint32_t p) {
    const uint32_t w = d->wOldPosition;
    const bool kept = p < K && w <= p;
    runs[r] = {d->wStartPiece, d->wStartOffset, d->wLength, static_cast<uint16_t>(w), static_cast<uint16_t>(p),
               kept ? 1u : 0u, 0, 0};
    if (kept) byWriter[keptCount++] = r;
    r++;
  });
  if (wdxG.error) return wdxG.error;
  // Kept runs by writer position, stable (their walk order within a writer).
  for (uint32_t i = 1; i < keptCount; i++) {
    const uint32_t v = byWriter[i];
    uint32_t j = i;
    for (; j > 0 && runs[byWriter[j - 1]].writer > runs[v].writer; j--) byWriter[j] = byWriter[j - 1];
    byWriter[j] = v;
  }
  // Placement: the list of live placed ranges, sorted by start.
  uint32_t nPlaced = 0, nParts = 0, length = 0;
  uint32_t currentWriter = 0xFFFFFFFF, resumeAt = 0;
  for (uint32_t i = 0; i < keptCount && !wdxG.error; i++) {
    IfsRun& run = runs[byWriter[i]];
    if (run.writer != currentWriter) {
      currentWriter = run.writer;
      resumeAt = 0;
      // Ranges whose reader ran before this writer are free again.
      uint32_t k = 0;
      for (uint32_t j = 0; j < nPlaced; j++)
        if (placed[j].reader >= currentWriter) placed[k++] = placed[j];
      nPlaced = k;
    }
    run.firstPart = nParts;
    uint32_t left = run.len;
    uint32_t at = resumeAt;  // index in placed: search from here
    uint32_t gapStart = at ? placed[at - 1].end : 0;
    while (left) {
      const uint32_t gapEnd = at < nPlaced ? placed[at].start : budget;
      if (gapStart + left > budget && at >= nPlaced) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
      const uint32_t room = gapEnd > gapStart ? gapEnd - gapStart : 0;
      if (room) {
        const uint32_t take = room < left ? room : left;
        if (nParts >= partRoom || nPlaced >= placedRoom) return wdxG.error = ENGINE_ERR_NO_MEMORY;
        parts[nParts++] = {gapStart, take};
        run.parts++;
        for (uint32_t j = nPlaced; j > at; j--) placed[j] = placed[j - 1];
        placed[at] = {gapStart, gapStart + take, run.reader};
        nPlaced++;
        if (gapStart + take > length) length = gapStart + take;
        left -= take;
        gapStart += take;
        at++;
        continue;
      }
      if (at >= nPlaced) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
      gapStart = placed[at].end;
      at++;
    }
    resumeAt = at;
  }
  // Final records in sector order; kept ones also in their writer's list.
  uint32_t count = 0;
  for (uint32_t i = 0; i < runCount; i++)
    count += runs[i].kept ? runs[i].parts : 1u;
  const uint32_t finalAddr = mal_allocate_from_end((count + 2) * sizeof(PieceRecord));
  const uint32_t listsAddr = mal_allocate_from_end(count * 4 + 4);
  if (wdxG.error) return wdxG.error;
  PieceRecords = ram_ptr<PieceRecord>(finalAddr);
  // Run index range of each position (runs are in position order).
  const uint32_t startsAddr = mal_allocate_from_end((n + 1) * 4);
  if (!startsAddr) return wdxG.error;
  uint32_t* posStart = ram_ptr<uint32_t>(startsAddr);
  for (uint32_t p = 0, i = 0; p <= n; p++) {
    while (i < runCount && runs[i].reader < p) i++;
    posStart[p] = i;
  }
  // Protect-list room per writer position.
  uint32_t offset = 0;
  for (uint32_t p = 0; p <= n; p++) deps[p].protectCount = deps[p].writerCount = 0;
  for (uint32_t i = 0; i < keptCount; i++) deps[runs[byWriter[i]].writer].writerCount += runs[byWriter[i]].parts;
  for (uint32_t p = 0; p < n; p++) {
    deps[p].protectList = listsAddr + 4 * offset;
    offset += deps[p].writerCount;
  }
  const CopyPiece* pc = pieces();
  PieceRecords[0] = {0, 0, 0, KEEP_NONE, 0u - pc[0].newOffset};
  uint32_t at = 1;
  for (uint32_t s = 0; s < n; s++) {
    deps[s].recordStart = at;
    const uint32_t p = wdxG.orderOfSector[s];
    for (uint32_t i = posStart[p]; i < posStart[p + 1]; i++) {
      const IfsRun& run = runs[i];
      if (!run.kept) {
        PieceRecords[at++] = {run.piece, run.writer, run.reader, KEEP_NONE, run.off};
        continue;
      }
      uint32_t piece = run.piece, off = run.off;
      for (uint32_t j = 0; j < run.parts; j++) {
        const IfsPart& part = parts[run.firstPart + j];
        DepEntry& e = deps[run.writer];
        ram_ptr<uint32_t>(e.protectList)[e.protectCount++] = at;
        PieceRecords[at++] = {piece, run.writer, run.reader, part.keep, off};
        advance(&piece, &off, part.len);
      }
    }
  }
  deps[n].recordStart = at;
  PieceRecords[at] = {d->pieceCount, 0, 0, KEEP_NONE, 0};
  mal_set_free_start(lo);
  XorBackupLength = length ? length + ((wdxG.flags & IUF_BACKUP_TAG) ? BACKUP_TAG_SIZE : 0) : 0;
  if (XorBackupLength > budget) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  if (XorBackupLength) wdxG.ramSlots = (XorBackupLength + wdxG.sectorSz - 1) / wdxG.sectorSz;
  return 0;
}

EngineError backup_build(SectorMapDesc* d, uint32_t R) {
  const uint32_t sz = wdxG.sectorSz;
  const uint32_t K = d->orderCount;
  const uint32_t L = XorBackupLength;
  // Kept stretches live in the RAM copy area between backup and reader.
  if (L && !RamCopyArea) return wdxG.error = ENGINE_ERR_NO_MEMORY;
  uint32_t slots = L / sz + 1;
  if (slots > wdxG.ramSlots) slots = wdxG.ramSlots;
  if (!L) slots = 0;
  const uint32_t xorAddr = mal_allocate(slots * sz);
  if (!xorAddr && slots) return wdxG.error;
  uint8_t* xorBuf = ram_ptr(xorAddr);
  if (slots && (R == 0 || R == 2 * K)) mem_set(xorBuf, 0, slots * sz);
  else if (slots) mem_copy(xorBuf, RamCopyArea, slots * sz);
  DeltaStream* lit = ram_ptr<DeltaStream>(wdxG.apply->literal);
  DeltaStream* dif = ram_ptr<DeltaStream>(wdxG.apply->diff);
  const uint32_t litPos = stream_pos(lit), difPos = stream_pos(dif);
  if (R != 0) apply_init(wdxG.apply, true);
  const DepEntry* deps = ram_ptr<DepEntry>(d->deps);
  // Finished positions: their kept stretches come back from the new sectors.
  for (uint32_t j = R / 2; j-- > 0 && !wdxG.error;) {
    const uint32_t s = wdxG.order[j];
    const uint32_t from = wdxG.sectorRecords[s].w[3], to = wdxG.sectorRecords[s + 1].w[3];
    wdxG.error = wdxG.callbacks.readSourceNew(from, wdxG.sectorBuffer, to - from);
    if (wdxG.error) break;
    apply_sector_n(s);
    if (wdxG.error) break;
    uint8_t* base = wdxG.sectorBuffer - s * sz;
    for (uint32_t i = deps[s].recordStart; i < deps[s + 1].recordStart; i++) {
      const PieceRecord& pr = PieceRecords[i];
      if (pr.keep == KEEP_NONE) continue;
      uint32_t k = pr.keep;
      for_each_part(pr, PieceRecords[i + 1], [&](const CopyPiece& pc, uint32_t start, uint32_t len) {
        mem_copy(RamCopyArea + k, base + pc.newOffset + start, len);
        for (uint32_t b = 0; b < len; b++) xorBuf[k + b] ^= RamCopyArea[k + b];
        k += len;
      });
    }
  }
  apply_init(wdxG.apply, false);
  stream_seek(lit, litPos);
  stream_seek(dif, difPos);
  // Writers not yet run: their stretches are still in the old image.
  for (uint32_t p = (R + 1) / 2; p < K && !wdxG.error; p++) protect_pieces(p, xorBuf);
  if (wdxG.error) return wdxG.error;
  if (R != 0 && slots) mem_copy(RamCopyArea, xorBuf, slots * sz);
  if (R == 0) {
    // Written once, before any target write.
    const bool tag = wdxG.flags & IUF_BACKUP_TAG;
    const uint32_t count = (tag || (L / sz) * sz < L) ? wdxG.numBuffers : L / sz;
    for (uint32_t i = 0; i < count && !wdxG.error; i++) {
      uint8_t* b = wdxG.sectorBuffer2;
      if (i < slots) mem_copy(b, xorBuf + i * sz, sz);
      else mem_set(b, 0xFF, sz);
      wdxG.error = wdxG.callbacks.writeBackup(i, b, sz);
    }
  }
  mal_set_free_start(xorAddr);
  return wdxG.error;
}

EngineError protect_position(uint32_t p, uint32_t R) {
  if (wdxG.flags & IUF_IFS) return p >= (R + 1) / 2 ? protect_pieces(p, nullptr) : 0;
  return backup_slot_copy(p, R);
}
