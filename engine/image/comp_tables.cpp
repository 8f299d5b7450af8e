/*
 * Turns the chunk tables of a compressed image into RAM records and answers look-ups on them. The
 * records stand between a front and a back sentinel, and their block entries form one continuous
 * table, so neighbouring records give block counts and starts. comp_read_chunk_table builds these,
 * then has comp_map_sectors tie each flash sector to a record. Per sector, a flag and a pending
 * address tell whether a decoder state is at hand; comp_read_extra_blobs fills in the states that
 * come with the update, and needs the tables built first.
 */
#include "engine/image/comp_tables.h"

#include "board/platform/le_bytes.h"
#include "board/platform/mem_ops.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

constexpr uint64_t UNCOMP_LIMIT = 0x7FFFFFFF;  // sentinel offsets end + 0x7FFFFFFF stay in 32 bits
// A block entry keeps its flags above the offset bits, so compressed offsets must fit the mask.
constexpr uint64_t COMP_LIMIT = BLOCK_OFFSET_MASK;

EngineError corrupt() { return wdxG.error = ENGINE_ERR_CORRUPT_DATA; }

uint32_t stream_left(const DeltaStream* s) {
  const uint32_t p = stream_pos(s);
  return p < s->total ? s->total - p : 0;
}

// Blocks of a chunk: one for a single-block chunk or an empty one.
uint64_t blocks_of(uint32_t uncomp_size, uint32_t block_size) {
  // An empty chunk still takes one entry, and 10000 bytes in blocks of 4096 take three.
  if (block_size == SINGLE_BLOCK || uncomp_size == 0) return 1;
  return (static_cast<uint64_t>(uncomp_size) + block_size - 1) / block_size;
}

// Reads the block entries of chunk c from *next; false on a corrupt table.
bool read_blocks(CompChunk* c, DeltaStream* s, uint32_t** next) {
  // An entry holds the compressed end of its block, which is also the start of the next one. The
  // stream gives lengths for all blocks but the last, whose end is the chunk's end.
  uint32_t* e = *next;
  c->blocks = ram_addr(e);
  const uint64_t nb = blocks_of(c->uncompSize, c->blockSize);
  const uint64_t end = static_cast<uint64_t>(c->compOffset) + c->compSize;
  uint64_t at = c->compOffset;
  for (uint64_t k = 0; k + 1 < nb; k++) {
    const uint32_t l = stream_read_esc16(s);
    if (wdxG.error) return false;
    at += l;
    if (at > end) return false;
    *e++ = static_cast<uint32_t>(at) | (l == c->blockSize ? BLOCK_STORED : 0);
  }
  // Bytes left for the last block: 10000 in blocks of 4096 leave 10000 - 2 * 4096 = 1808. A
  // compressed length equal to this marks the block as stored.
  const uint64_t last_uncomp = c->uncompSize - (nb - 1) * (c->blockSize == SINGLE_BLOCK ? 0 : c->blockSize);
  *e++ = static_cast<uint32_t>(end) | (end - at == last_uncomp ? BLOCK_STORED : 0);
  *next = e;
  return true;
}

// The raw-run list: alternately skip and mark runs of entries, up to the end.
void read_raw_runs(uint32_t* table, uint32_t count, DeltaStream* s) {
  // With 10 entries, the values 2, 3, 4, 1 skip two, mark 2 to 4, skip four and mark 9.
  uint64_t at = stream_read_varint(s);
  while (at < count && !wdxG.error) {
    const uint64_t run = stream_read_varint(s);
    if (wdxG.error) return;
    const uint64_t stop = at + run < count ? at + run : count;
    for (; at < stop; at++) table[at] |= BLOCK_RAW;
    if (at >= count) return;
    at += stream_read_varint(s);
  }
}

}  // namespace


// Sector 0 starts at or before the first chunk, so its entry is the first
// chunk (at offset 0) or the front sentinel, the one record without blocks.
CompChunk* comp_chunks(const CompImageDesc* d) {
  if (!d->sectorChunk) return nullptr;
  CompChunk* c = ram_ptr<CompChunk>(ram_ptr<uint32_t>(d->sectorChunk)[0]);
  return c->blocks == 0 ? c + 1 : c;
}

CompChunk* comp_sector_chunk(const CompImageDesc* d, uint32_t sector) {
  return ram_ptr<CompChunk>(ram_ptr<uint32_t>(d->sectorChunk)[sector]);
}

uint32_t* comp_block_entries(const CompChunk* c) { return ram_ptr<uint32_t>(c->blocks); }

// The count is the distance to the next record's first entry, so c must have a record after it.
// The front sentinel has no entries and gives 0.
uint32_t comp_chunk_blocks(const CompChunk* c) {
  if (c->blocks == 0 || c[1].blocks < c->blocks) return 0;
  return (c[1].blocks - c->blocks) / 4;
}

uint8_t* comp_state_flags(const CompImageDesc* d) { return ram_ptr<uint8_t>(d->stateFlags); }
uint8_t* comp_empty_state(const CompImageDesc* d) { return comp_state_flags(d) + d->sectorCount + 1; }
uint32_t* comp_pending(const CompImageDesc* d) { return ram_ptr<uint32_t>(d->pending); }

EngineError comp_read_chunk_table(CompImageDesc* d, uint32_t image_size, DeltaStream* s, uint32_t align) {
  const uint32_t S = wdxG.sectorSz;
  const uint32_t n = stream_read_le16(s);
  const uint32_t B = stream_read_le32(s);
  if (wdxG.error) return wdxG.error;
  if (S == 0) return corrupt();
  // Shared by both images: the latest table read decides the value.
  wdxG.cacheBlockSize = B < S ? B : S;
  const uint64_t sectors = (static_cast<uint64_t>(image_size) + S - 1) / S;
  // Sector numbers are u16 in the state lists, 0xFFFF closing them.
  if (sectors >= NO_SECTOR) return corrupt();
  // Two records more than there are chunks, for the sentinels at both ends. Zero filling leaves
  // the front one at offset 0 without blocks.
  const uint32_t recAddr = mal_allocate_sub(28 * (n + 2));
  if (!recAddr) return wdxG.error;
  CompChunk* rec = ram_ptr<CompChunk>(recAddr);
  mem_set(rec, 0, 28 * (n + 2));
  d->sectorCount = static_cast<uint32_t>(sectors);
  d->chunkCount = n;
  rec[0].blockSize = B;
  CompChunk* chunk = rec + 1;
  uint64_t uEnd = 0, cEnd = 0, E = 0;
  for (uint32_t i = 0; i < n; i++) {
    CompChunk& c = chunk[i];
    c.type = static_cast<uint16_t>(stream_read_le16(s));
    const uint32_t gap = stream_read_le32(s);
    const uint32_t size = stream_read_le32(s);
    const uint32_t csize = stream_read_le32(s);
    if (wdxG.error) return wdxG.error;
    const uint64_t co = cEnd + gap;
    // The gap counts in both spaces, but with align the uncompressed start is rounded up to 4:
    // 1001 + 2 becomes 1004, so the two offsets can drift apart.
    uint64_t uo = uEnd + gap;
    if (align) uo = (uo + 3) & ~3ull;
    c.blockSize = (size & 0x80000000u) ? SINGLE_BLOCK : B;
    c.uncompSize = size & 0x7FFFFFFF;
    // A zero block size would divide by zero in the entry estimate below.
    if (c.blockSize == 0) return corrupt();
    uEnd = uo + c.uncompSize;
    cEnd = co + csize;
    if (uEnd > UNCOMP_LIMIT || cEnd > COMP_LIMIT || cEnd > image_size) return corrupt();
    c.compOffset = static_cast<uint32_t>(co);
    c.uncompOffset = static_cast<uint32_t>(uo);
    c.compSize = csize;
    // An upper bound, since the table is reserved before its lengths are read: 10000 bytes in
    // blocks of 4096 count 4 here and use 3.
    E += 2 + c.uncompSize / c.blockSize;
  }
  if (E + 1 > 0x3FFFFFFFull) return wdxG.error = ENGINE_ERR_NO_MEMORY;
  const uint32_t tabAddr = mal_allocate_sub(static_cast<uint32_t>(4 * (E + 1)));
  if (!tabAddr) return wdxG.error;
  uint32_t* tab = ram_ptr<uint32_t>(tabAddr);
  tab[0] = 0;
  d->blockTable = ram_addr(tab + 1);
  CompChunk& back = chunk[n];
  back.blockSize = B;
  back.compOffset = static_cast<uint32_t>(cEnd) + 0x7FFFFFFFu;
  back.uncompOffset = static_cast<uint32_t>(uEnd) + 0x7FFFFFFFu;
  uint32_t* next = tab + 1;
  for (uint32_t i = 0; i < n; i++)
    if (!read_blocks(&chunk[i], s, &next)) return wdxG.error ? wdxG.error : corrupt();
  // Closes the last chunk's table; without it comp_chunk_blocks would answer 0 for that chunk.
  back.blocks = ram_addr(next);
  d->blockCount = static_cast<uint32_t>(next - (tab + 1));
  if (d->blockCount) read_raw_runs(tab + 1, d->blockCount, s);
  if (wdxG.error) return wdxG.error;

  const uint32_t pend = mal_allocate((d->sectorCount + 1) * 4);
  // One flag per sector, one for the end position, then the two zero bytes that comp_empty_state
  // points to.
  const uint32_t flags = pend ? mal_allocate(d->sectorCount + 3) : 0;
  if (!flags) return wdxG.error;
  d->pending = pend;
  d->stateFlags = flags;
  mem_set(ram_ptr(pend), 0, (d->sectorCount + 1) * 4);
  uint8_t* f = ram_ptr(flags);
  mem_set(f, align ? 1 : 0, d->sectorCount);
  f[d->sectorCount] = 0;
  put_le16(f + d->sectorCount + 1, 0);
  // Runs after the flags and pending addresses get their defaults, because it overwrites them for
  // sectors that start outside compressed data.
  if (const EngineError e = comp_map_sectors(chunk, d)) return e;

  const uint32_t L = stream_read_le32(s);
  if (wdxG.error) return wdxG.error;
  if (L > stream_left(s)) return corrupt();
  d->gzipHeaderLength = L;
  d->gzipHeader = 0;
  if (L) {
    const uint32_t blob = mal_allocate(L);
    if (!blob) return wdxG.error;
    stream_read(s, ram_ptr(blob), L);
    d->gzipHeader = blob;
  }
  return wdxG.error;
}

EngineError comp_map_sectors(CompChunk* first, CompImageDesc* d) {
  const uint32_t sc = d->sectorCount;
  const uint32_t addr = mal_allocate_sub((sc + 1) * 4);
  if (!addr) return wdxG.error;
  d->sectorChunk = addr;
  uint32_t* map = ram_ptr<uint32_t>(addr);
  uint8_t* flags = comp_state_flags(d);
  uint32_t* pending = comp_pending(d);
  const uint32_t empty = ram_addr(comp_empty_state(d));
  const uint64_t S = wdxG.sectorSz;
  // k moves on across the chunks and is not reset. With 4096-byte sectors and one chunk at 100 to
  // 9000, sector 0 gets the front sentinel, sectors 1 and 2 start inside and get the chunk, and
  // sector 3 is left to the closing loop.
  uint32_t k = 0;
  for (uint32_t i = 0; i < d->chunkCount; i++) {
    const CompChunk& c = first[i];
    const uint64_t end = static_cast<uint64_t>(c.compOffset) + c.compSize;
    for (; k < sc && k * S <= end; k++) {
      const uint64_t p = k * S;
      // The sector starts after the chunk's first byte, so the flag and pending address stay as
      // they are: decoding from here needs a state.
      if (p > c.compOffset) {
        map[k] = ram_addr(&c);
        continue;
      }
      flags[k] = 0;
      pending[k] = empty;
      map[k] = ram_addr(p == c.compOffset ? &c : &c - 1);
    }
  }
  // Sectors that start past the last chunk need no state and map to it, or to the front sentinel
  // when there are no chunks. The extra entry at sc gets the back sentinel.
  for (; k <= sc; k++) {
    flags[k] = 0;
    pending[k] = empty;
    map[k] = ram_addr(k < sc ? &first[static_cast<int32_t>(d->chunkCount) - 1] : &first[d->chunkCount]);
  }
  return 0;
}

// Layout is a u16 length L, L bytes, a u16 length W, W bytes. L = 10 and W = 32 give 46; 0 means
// the state does not fit the limit.
uint32_t pending_state_size(const uint8_t* state, uint32_t limit) {
  if (limit < 4) return 0;
  const uint64_t L = get_le16(state);
  if (L + 4 > limit) return 0;
  const uint64_t W = get_le16(state + 2 + L);
  const uint64_t total = L + W + 4;
  return total <= limit ? static_cast<uint32_t>(total) : 0;
}

EngineError comp_read_extra_blobs(CompImageDesc* d, DeltaStream* s) {
  const uint32_t T = stream_read_le32(s);
  if (wdxG.error) return wdxG.error;
  const uint32_t store = mal_allocate(T);
  if (!store && T) return wdxG.error;
  uint32_t at = store;
  const uint32_t end = store + T;
  uint8_t* flags = comp_state_flags(d);
  uint32_t* pending = comp_pending(d);
  for (;;) {
    const uint32_t sector = stream_read_le16(s);
    if (wdxG.error) return wdxG.error;
    if (sector == NO_SECTOR) break;
    const uint32_t len = stream_read_le16(s);
    if (wdxG.error) return wdxG.error;
    if (sector >= d->sectorCount || len > end - at) return corrupt();
    uint8_t* rec = ram_ptr(at);
    stream_read(s, rec, len);
    if (wdxG.error) return wdxG.error;
    // The lengths inside the state must add up to exactly the length in the stream, as later
    // readers size it by its contents alone.
    if (pending_state_size(rec, len) != len) return corrupt();
    flags[sector] = 0;
    pending[sector] = at;
    at += len;
  }
  // Room left between cursor and end is where comp_restore_buffer appends its states.
  d->storeCursor = at;
  d->storeEnd = end;
  return 0;
}

uint32_t comp_block_of(const CompChunk* c, uint32_t u, uint32_t p, uint32_t block_size, uint32_t* block) {
  const uint32_t nb = comp_chunk_blocks(c);
  uint32_t b = u > c->uncompOffset && block_size ? (u - c->uncompOffset) / block_size : 0;
  if (nb && b >= nb) b = nb - 1;
  // The block reckoned from u may begin past compressed position p; then the one before is taken.
  // With blocks of 4096 and u 8200 into the chunk, block 2 becomes 1 and the result is 4104, more
  // than a block.
  if (b > 0 && (comp_block_entries(c)[b - 1] & BLOCK_OFFSET_MASK) > p) b--;
  *block = b;
  return u - c->uncompOffset - b * block_size;
}

const CompChunk* chunk_floor(const CompChunk* records, uint32_t position, uint32_t count) {
  uint32_t lo = 0, hi = count;  // first record above position lies in [lo, hi]
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (records[mid].uncompOffset > position) hi = mid;
    else lo = mid + 1;
  }
  // The last record at or below position. Offsets 0, 100, 100, 500 and position 100 give index 2;
  // if all lie above, the result is the record in front of the array, which for chunk records is
  // the front sentinel.
  return records + lo - 1;
}
