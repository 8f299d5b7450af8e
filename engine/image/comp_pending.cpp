#include "engine/image/comp_pending.h"

#include "board/platform/le_bytes.h"
#include "board/platform/mem_ops.h"
#include "codecs/codec_glue.h"
#include "engine/image/backup.h"
#include "engine/image/comp_read_range.h"
#include "engine/image/comp_readers.h"
#include "engine/image/comp_tables.h"
#include "engine/image/comp_types.h"
#include "engine/image/image_io.h"
#include "engine/image/image_ram.h"
#include "engine/image/sector_map.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

// The descriptors live with the codecs; a program linked without them has
// no compressed sections (see comp_types.cpp).
#pragma weak comp_new_desc

namespace {

constexpr uint32_t CHECKPOINT_BUFFER = 8192;

bool have_descriptors() { return &comp_new_desc != nullptr; }

// Where the window of a descriptor stands: it holds the 32 KiB of output in
// front of compressed position `at`, so a decoding resumed there without
// an external source reads true history. Anything else leaves it unknown.
struct WindowEnd {
  const CompImageDesc* d;
  uint32_t at;
};
WindowEnd window_end{nullptr, 0};

uint32_t block_start(const CompChunk* c, uint32_t b) {
  if (b == 0) return comp_codecs.chunkFixupFn(c->compOffset, 0, nullptr, c, 4, nullptr);
  return comp_block_entries(c)[b - 1] & BLOCK_OFFSET_MASK;
}

uint8_t* fail(EngineError e) {
  if (!wdxG.error) wdxG.error = e;
  return nullptr;
}

// Room left in the store.
uint32_t store_room(const CompImageDesc* d) { return d->storeEnd > d->storeCursor ? d->storeEnd - d->storeCursor : 0; }

EngineError read_input(int32_t source, bool own_sector, uint32_t n, uint32_t at, uint8_t* dest, uint32_t len) {
  const uint32_t S = wdxG.sectorSz;
  // From the buffer's RAM copy where it has one (a dry run writes no
  // backup to read back).
  if (source >= 0 && own_sector) return comp_read_backup(static_cast<uint32_t>(source), at - S * n, dest, len);
  return wdxG.callbacks.readSource(at, dest, len);
}

}  // namespace

void comp_window_append(uint8_t* window, uint32_t size, const uint8_t* bytes, uint32_t n) {
  if (n >= size) {
    mem_copy(window, bytes + n - size, size);
    return;
  }
  mem_move(window, window + n, size - n);
  mem_copy(window + size - n, bytes, n);
}

void comp_window_forget() {
  window_end = {nullptr, 0};
  comp_read_range_forget();
}

uint32_t comp_sector_offset(const CompImageDesc* d, uint32_t i) {
  if (d->isOld) return ram_ptr<uint32_t>(wdxG.sectorMap->oldStarts)[i];
  return sector_record(i)->w[3];
}

int sector_changed(uint32_t i) { return wdxG.newSigs[i] != wdxG.oldSigs[i]; }

EngineError comp_sector_needs_write(uint32_t i, const uint8_t* rebuilt, bool* needed) {
  *needed = true;
  if (sector_changed(i)) return 0;
  const uint64_t S = wdxG.sectorSz;
  const uint64_t start = S * i;
  auto extent = [&](uint64_t size) { return size <= start ? 0 : size - start < S ? size - start : S; };
  const uint64_t len = extent(wdxG.newSize);
  if (len != extent(wdxG.oldSize)) return 0;
  uint8_t flash[256];
  for (uint64_t at = 0; at < len; at += sizeof flash) {
    const uint32_t n = static_cast<uint32_t>(len - at < sizeof flash ? len - at : sizeof flash);
    if (const EngineError e = io_read_source(static_cast<uint32_t>(start + at), flash, n)) return e;
    for (uint32_t k = 0; k < n; k++)
      if (flash[k] != rebuilt[at + k]) return 0;
  }
  *needed = false;
  return 0;
}

uint8_t* comp_make_sector(uint32_t n, CompImageDesc* d, uint8_t* input, uint8_t* output, int32_t source) {
  const uint32_t S = wdxG.sectorSz;
  const uint64_t sn = static_cast<uint64_t>(S) * n;
  const CompChunk* c = comp_sector_chunk(d, n);
  const uint32_t nb = comp_chunk_blocks(c);
  if (nb == 0 || static_cast<uint64_t>(c->compOffset) + c->compSize <= sn) return nullptr;
  const int32_t entry = comp_codec_entry(c->type);
  if (entry < 0) return fail(ENGINE_ERR_UNSUPPORTED_COMPRESSION);
  const uint32_t u0 = comp_sector_offset(d, n);
  uint32_t b = u0 > c->uncompOffset ? (u0 - c->uncompOffset) / c->blockSize : 0;
  if (b >= nb) b = nb - 1;
  uint32_t q = block_start(c, b);
  if (q >= sn) {
    if (b == 0 || q == sn) return nullptr;
    b--;
    q = block_start(c, b);
  }
  const uint32_t e = comp_block_entries(c)[b];
  const uint32_t E = e & BLOCK_OFFSET_MASK;
  uint32_t* pending = comp_pending(d);
  uint32_t m = n;
  // A known state of an earlier sector serves only where the window holds
  // the history in front of it: the decoding of the sectors behind that
  // one reads it. Else the walk goes on down to the block's start.
  auto window_at = [&](uint32_t k) { return window_end.d == d && window_end.at == S * k; };
  if (!(e & (BLOCK_RAW | BLOCK_STORED)) && q < sn && pending[n] == 0) {
    m = n - 1;
    while (m > 0 && q < static_cast<uint64_t>(S) * m && !(pending[m] != 0 && window_at(m))) m--;
  }
  const bool window_valid = m < n && static_cast<uint64_t>(S) * m > q && window_at(m);
  const uint64_t blockLen64 = c->uncompSize - static_cast<uint64_t>(b) * (c->blockSize == SINGLE_BLOCK ? 0 : c->blockSize);
  const uint32_t blockLen = static_cast<uint32_t>(blockLen64 < c->blockSize ? blockLen64 : c->blockSize);
  const uint32_t mark = mal_allocate_from_end(0);
  // Room for the carried bytes (at most 3) in front of the block's data.
  const uint32_t outSize = blockLen + 4;
  if (!output) {
    const uint32_t a = mal_allocate_from_end(outSize);
    if (!a) return nullptr;
    output = ram_ptr(a);
  }
  auto done = [&](uint8_t* r) {
    mal_set_free_finish(mark);
    return r;
  };

  const uint8_t* state = nullptr;  // record to resume from
  const uint8_t* ext = nullptr;
  uint32_t pos = q, carried = 0;
  if (static_cast<uint64_t>(S) * m > q) {
    state = ram_ptr(pending[m]);
    const uint32_t L = get_le16(state);
    carried = state[1 + L];
    if (carried > 3 || carried + 1 > L) return done(fail(ENGINE_ERR_CORRUPT_DATA));
    mem_copy(output, state + 2 + L - 1 - carried, carried);
    ext = state + 2 + L + 2;
    pos = S * m;
  }
  if (e & (BLOCK_RAW | BLOCK_STORED)) {
    mem_set(output + carried, 0xFF, blockLen);
    if (E > sn) {
      const uint32_t at = static_cast<uint32_t>(sn) > q ? static_cast<uint32_t>(sn) : q;
      const uint32_t dst = at - q;
      if (dst + (E - at) > blockLen) return done(fail(ENGINE_ERR_CORRUPT_DATA));
      if (const EngineError r = read_input(source, true, n, at, output + carried + dst, E - at))
        return done(fail(r));
    }
    return done(nullptr);
  }

  const uint32_t ck = mal_allocate_from_end(CHECKPOINT_BUFFER);
  const uint32_t sideAt = ck ? mal_allocate_from_end(outSize + 2) : 0;
  uint8_t* in = input;
  if (!in && sideAt) in = ram_ptr(mal_allocate_from_end(S));
  if (!sideAt || !in) return done(nullptr);
  const uint32_t release = mal_allocate_from_end(0);
  uint8_t* ckBuf = ram_ptr(ck);
  uint8_t* side = ram_ptr(sideAt);
  uint8_t* window = ram_ptr(d->window);
  const uint32_t wsize = wdxG.compWorkSize ? wdxG.compWorkSize : 0x8000;
  uint8_t* record = nullptr;  // the state written in the step before
  bool recordNew = false;     // its window bytes are still to be captured
  for (uint32_t k = m;; k++) {
    const uint64_t stop64 = static_cast<uint64_t>(S) * (k + 1) < E ? static_cast<uint64_t>(S) * (k + 1) : E;
    const uint32_t len = stop64 > pos ? static_cast<uint32_t>(stop64 - pos) : 0;
    put_le16(ckBuf, 0);
    if (const EngineError r = read_input(source, k == n, n, pos, in, len)) return done(fail(r));
    const uint8_t* resume = record ? record : state;
    // A state without a checkpoint (its body is the carried bytes alone)
    // resumes nothing.
    if (resume && get_le16(resume) <= resume[1 + get_le16(resume)] + 1u) resume = nullptr;
    const uint32_t got = comp_codecs.decompressFn[entry](
        in, output + carried, resume, record ? nullptr : ext, ckBuf, recordNew ? side : nullptr, window, len, pos,
        mal_allocate_from_end, mal_set_free_finish, outSize - carried);
    mal_set_free_finish(release);
    if (got > outSize - carried) return done(fail(ENGINE_ERR_CORRUPT_DATA));
    if (recordNew) {
      // The window bytes this step fetched from before its output.
      const uint32_t W = get_le16(side);
      if (W + 2u > store_room(d)) return done(fail(ENGINE_ERR_CORRUPT_DATA));
      mem_copy(ram_ptr(d->storeCursor), side, W + 2u);
      d->storeCursor += W + 2u;
    }
    if (k == n) break;
    const uint32_t produced = got + carried;
    // The carried bytes are in the window already, except in front of the
    // first output of a resumed decoding.
    const uint32_t fresh = record || window_valid ? got : produced;
    const uint32_t add = fresh < wsize ? fresh : wsize;
    comp_window_append(window, wsize, output + produced - add, add);
    // After a decoding that started from a state without this history, the
    // window is whole only once the output since then fills it.
    window_end = (state == nullptr || window_valid || produced >= wsize) ? WindowEnd{d, static_cast<uint32_t>(stop64)}
                                                                           : WindowEnd{nullptr, 0};
    const uint32_t t = produced & 3;
    if (pending[k + 1] != 0 && pending[k + 1] != ram_addr(comp_empty_state(d))) {
      // A state already known for the next sector is kept, not made again
      // (each state is stored once per section).
      mem_move(output, output + produced - t, t);
      carried = t;
      record = ram_ptr(pending[k + 1]);
      recordNew = false;
      pos = static_cast<uint32_t>(stop64);
      continue;
    }
    const uint32_t cklen = get_le16(ckBuf);
    const uint32_t need = 2 + cklen + t + 1;
    if (cklen > CHECKPOINT_BUFFER - 2 || need > store_room(d)) return done(fail(ENGINE_ERR_CORRUPT_DATA));
    uint8_t* rec = ram_ptr(d->storeCursor);
    mem_copy(rec, ckBuf, 2 + cklen);
    mem_copy(rec + 2 + cklen, output + produced - t, t);
    rec[2 + cklen + t] = static_cast<uint8_t>(t);
    put_le16(rec, static_cast<uint16_t>(cklen + t + 1));
    pending[k + 1] = d->storeCursor;
    d->storeCursor += need;
    mem_move(output, output + produced - t, t);
    carried = t;
    record = rec;
    recordNew = true;
    pos = static_cast<uint32_t>(stop64);
  }
  if (wdxG.error) return done(nullptr);
  return done(m == n && !state ? nullptr : ram_ptr(pending[n]));
}

const uint8_t* comp_pending_state(uint32_t t, CompImageDesc* d) {
  uint32_t* pending = comp_pending(d);
  if (pending[t] == 0) {
    const uint8_t* made = comp_make_sector(t, d, nullptr, nullptr, -1);
    if (!made) return nullptr;
    pending[t] = ram_addr(made);
  }
  if (pending[t] == ram_addr(comp_empty_state(d))) return nullptr;
  return ram_ptr(pending[t]);
}

uint32_t comp_state_saved_size(const uint8_t* s) {
  const uint32_t L = get_le16(s);
  const uint32_t W = get_le16(s + 2 + L);
  return (L + 2) + (W + 2) + 2;
}

uint32_t comp_save_pending(uint32_t t, CompImageDesc* d, uint8_t* dest, uint32_t room) {
  uint8_t* flags = comp_state_flags(d);
  flags[t] = 0;
  const uint8_t* s = comp_pending_state(t, d);
  if (!s) return 0;
  const uint32_t size = comp_state_saved_size(s);
  if (size >= room) {
    flags[t] = 1;
    return 0;
  }
  put_le16(dest, static_cast<uint16_t>(t));
  mem_copy(dest + 2, s, size - 2);
  return size;
}

bool comp_state_read_from(uint32_t t, uint32_t j) {
  const SectorMapDesc* m = wdxG.sectorMap;
  if (!PieceRecords || t >= m->oldCount) return true;
  const uint32_t w = wdxG.orderOfSector[t];
  for (uint32_t i = 1; PieceRecords[i].piece < m->pieceCount; i++)
    if (PieceRecords[i].writer == w && PieceRecords[i].reader >= j) return true;
  return false;
}

uint32_t comp_store_states(uint8_t* data, SlotRecord* record, CompImageDesc* d, uint32_t size) {
  if (record->pos != 0xFFFF) return wdxG.sectorSz;
  const uint32_t K = wdxG.sectorMap->orderCount;
  const uint32_t next = record[1].from;
  uint32_t at = record->used;
  if (at > size) at = size;
  uint8_t* flags = comp_state_flags(d);
  for (uint32_t j = record->from; j < next && j < K && !wdxG.error; j++) {
    const uint32_t t = static_cast<uint32_t>(wdxG.order[j]) + 1;
    if (t >= d->sectorCount) continue;
    const uint32_t r = wdxG.orderRank2[t] / 2u;
    if (j > r || flags[t] == 0 || !(r < next || next == K)) continue;
    // On a resume a state no later position reads is not made: its block's
    // start may be overwritten already. (A fresh run made every state from
    // the intact old image before its first write.)
    if (d->isOld && (wdxG.resumePoint & 0xFFFF) != 0 && !comp_state_read_from(t, j)) {
      flags[t] = 0;
      continue;
    }
    at += comp_save_pending(t, d, data + at, size - at);
  }
  if (size - at >= 2) {
    put_le16(data + at, 0xFFFF);
    at += 2;
  }
  record->used = at;
  return at;
}

uint32_t comp_sector_boundary(const CompImageDesc* d, uint32_t i, uint32_t mode) {
  const uint32_t u = comp_sector_offset(d, i);
  const CompChunk* c = comp_sector_chunk(&comp_new_desc, i);
  const uint64_t p = static_cast<uint64_t>(wdxG.sectorSz) * i;
  if (p <= c->compOffset || p >= static_cast<uint64_t>(c->compOffset) + c->compSize) return u;
  uint32_t b = 0;
  const uint32_t off = comp_block_of(c, u, static_cast<uint32_t>(p), c->blockSize, &b);
  const uint32_t here = wdxG.orderOfSector[i];
  const uint32_t before = wdxG.orderOfSector[static_cast<int32_t>(i) - 1];
  if (here <= before) {
    const uint32_t start = u - off;
    if (mode == 1) return start;
    return i > 0 && start > comp_sector_offset(d, i - 1) ? start : u;
  }
  const uint32_t chunkEnd = c->uncompOffset + c->uncompSize;
  const uint32_t e = c->blockSize - off < chunkEnd - u ? c->blockSize - off : chunkEnd - u;
  if (mode == 1) return u + e;
  return u + e < comp_sector_offset(d, i + 1) ? u + e : u;
}

uint32_t comp_sector_start_new(uint32_t i) {
  return wdxG.compType && have_descriptors() ? comp_sector_boundary(&comp_new_desc, i, 0) : 0x7FFFFFFF;
}

uint32_t comp_extra_slots() { return wdxG.compType && have_descriptors() ? comp_new_desc.blockCount + 2 : 0; }
