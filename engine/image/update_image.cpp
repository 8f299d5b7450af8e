#include "engine/image/update_image.h"

#include "board/platform/mem_ops.h"
#include "engine/image/calc_sig.h"
#include "engine/image/comp_types.h"
#include "engine/image/delta_header.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_io.h"
#include "engine/image/image_ram.h"
#include "engine/image/inplace_update.h"
#include "board/platform/le_bytes.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"

namespace {

constexpr uint32_t NO_BLOCK = 0xFFFFFFFF;  // block-table entry no section has set

struct Run {
  uint32_t imageStart;
  uint32_t numBuff;
  const DeltaHeader* first;
  uint32_t nb;
  uint32_t tableBuffers;  // buffers the block table has room for
};

bool phase_log() { return wdxG.flags & IUF_TRACE_PHASE; }

// A section with a compression type: a type without codecs is refused as
// comp_set_type traces it. The in-place update of compressed images is not
// in this core, so every compressed section ends there, before any write.
EngineError compressed_section() {
  if (!comp_type_has_codecs(wdxG.compType)) {
    uint32_t align = 0;
    return comp_set_type(wdxG.compType, &align, nullptr);
  }
  return wdxG.error = ENGINE_ERR_UNSUPPORTED_COMPRESSION;
}

uint32_t section_base_offset(uint32_t old_offset, uint32_t new_offset, uint32_t sz) {
  const uint32_t low = old_offset < new_offset ? old_offset : new_offset;
  return low - low % sz;
}

EngineError read_head(uint32_t offset, uint8_t* dest) {
  wdxG.error = wdxG.callbacks.readDelta(dest, offset, DELTA_HEAD_SIZE);
  if (wdxG.error) return wdxG.error;
  if (wdxG.flags & IUF_TRACE_DELTA_READS)
    VN_Trace(wdxG.handle, "Vandrel: Read from delta. offset 0x%08x size 0x%08x sig 0x%08x\n", offset,
             DELTA_HEAD_SIZE, calc_sig(0, dest, DELTA_HEAD_SIZE));
  return 0;
}

// The offset of the section head behind the one at `offset`.
bool next_head(uint32_t offset, uint32_t delta_size, uint32_t* next) {
  const uint64_t n = static_cast<uint64_t>(offset) + ((static_cast<uint64_t>(delta_size) + 3) & ~3ull);
  if (n > 0xFFFFFFFFull) return false;
  *next = static_cast<uint32_t>(n);
  return true;
}

void trace_params(const uint32_t* w, bool first) {
  if (first)
    VN_Trace(wdxG.handle,
             "Vandrel: Delta parameters. deltaSig 0x%08x, deltaSize 0x%08x, numBuffers 0x%08x, numInternalBuffers "
             "0x%08x, version 0x%08x\n, newOffset 0x%08x, newSize 0x%08x, oldOffset 0x%08x, oldSize 0x%08x, "
             "sector_size 0x%08x dwNumOfDeltas 0x%08x\n",
             w[0], w[1], w[6], w[7], w[2], w[11], w[13], w[10], w[12], w[14], w[5]);
  else
    VN_Trace(wdxG.handle,
             "Vandrel: Delta parameters. deltaSig 0x%08x, deltaSize 0x%08x, numBuffers 0x%08x, numInternalBuffers "
             "0x%08x, version 0x%08x\n, newOffset 0x%08x, newSize 0x%08x, oldOffset 0x%08x, oldSize 0x%08x, "
             "sector_size 0x%08x\n",
             w[0], w[1], w[6], w[7], w[2], w[11], w[13], w[10], w[12], w[14]);
}

// Reads the section table: excluded ranges, internal-buffer sectors, the
// StreamSection head. Internal buffers must lie in the partition outside
// the section's own sectors: their blocks are overwritten and wiped.
EngineError read_section_table(const Run& run, const DeltaHeader* h) {
  const uint32_t E = h->w[DH_NUM_EXCLUDED], I = h->w[DH_NUM_INTERNAL];
  const uint64_t T = 12ull * E + 2ull * I + 1 + 4ull * ImageStreamCount;
  if (T > h->w[DH_DELTA_SIZE]) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  const uint32_t addr = mal_allocate(static_cast<uint32_t>(T));
  if (!addr) return wdxG.error;
  uint8_t* table = ram_ptr(addr);
  wdxG.deltaOffset += DELTA_HEAD_SIZE;
  wdxG.error = wdxG.callbacks.readDelta(table, wdxG.deltaOffset, static_cast<uint32_t>(T));
  if (wdxG.error) return wdxG.error;
  if (wdxG.flags & IUF_TRACE_DELTA_READS)
    VN_Trace(wdxG.handle, "Vandrel: Read from delta. offset 0x%08x size 0x%08x sig 0x%08x\n", wdxG.deltaOffset,
             static_cast<uint32_t>(T), calc_sig(0, table, static_cast<uint32_t>(T)));
  const uint8_t* p = delta_read_excluded_ranges(table, E);
  if (!p) return wdxG.error;
  const uint32_t sz = wdxG.sectorSz;
  const uint32_t span = (wdxG.oldSize > wdxG.newSize ? wdxG.oldSize : wdxG.newSize);
  const uint32_t sectors = span / sz + (span % sz ? 1 : 0);
  // Internal buffers go behind the caller's buffers in the block table.
  if (I && bufferIndexBase < wdxG.numBackupBuffers) return wdxG.error = ENGINE_ERR_TOO_FEW_BUFFERS;
  for (uint32_t k = 0; k < I; k++, p += 2) {
    const int32_t s = static_cast<int16_t>(get_le16(p));
    const int64_t at = static_cast<int64_t>(wdxG.sectionBase) + static_cast<int64_t>(s) * sz;
    const bool inside = s >= 0 && static_cast<uint32_t>(s) < sectors;
    if (inside || at < run.imageStart || at + sz > 0xFFFFFFFFll) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    for (uint32_t j = 0; j < run.nb; j++)
      wdxG.blockTable[(bufferIndexBase + k) * run.nb + j] = static_cast<uint32_t>(at) + j * ImageBlockSize;
  }
  wdxG.deltaOffset += static_cast<uint32_t>(T);
  wdxG.streamHead = const_cast<uint8_t*>(p);
  return 0;
}

// One section of a pass (0 scout, 1 updating).
EngineError run_section(const Run& run, uint32_t i, uint32_t pass) {
  const uint32_t lo = mal_allocate(0);
  const uint32_t hi = mal_allocate_from_end(0);
  auto release = [&] {
    mal_set_free_start(lo);
    mal_set_free_finish(hi);
  };
  wdxG.sectionIndex = static_cast<uint16_t>(i);
  wdxG.callbacks.readSource = io_read_source;
  wdxG.sectorMap = nullptr;
  if (phase_log())
    VN_Trace(wdxG.handle, "Vandrel: %s delta %d out of %d\n", pass ? "Updating" : "Scout", i + 1, wdxG.sectionCount);
  const uint32_t headAt = wdxG.deltaOffset;
  const uint32_t buf = mal_allocate(DELTA_HEAD_SIZE);
  if (!buf) return wdxG.error;
  if (const EngineError e = read_head(headAt, ram_ptr(buf))) return e;
  const DeltaHeader* h = delta_parse_header(ram_ptr(buf));
  if (!h) return wdxG.error;
  if (phase_log()) trace_params(h->w, false);
  const uint32_t first = run.first->w[DH_FLAGS];
  wdxG.flags = (h->w[DH_FLAGS] & 0x28000000) | (first & 0xD7FFFFFF & ~IUF_INSTALLER_MASK) |
               (wdxG.flags & IUF_INSTALLER_MASK);
  bufferIndexBase = pass ? h->w[DH_NUM_BUFFERS] : run.first->w[DH_NUM_BUFFERS];
  if (bufferIndexBase > run.numBuff) {
    VN_Trace(wdxG.handle, "Vandrel: Number of supplied buffer 0x%08x is smaller then expected in delta 0x%08x\n",
             run.numBuff, bufferIndexBase);
    return ENGINE_ERR_TOO_FEW_BUFFERS;
  }
  // A section may use no more buffers than the block table holds.
  const uint64_t sectionBuffers = static_cast<uint64_t>(h->w[DH_NUM_BUFFERS]) + h->w[DH_NUM_INTERNAL];
  if (sectionBuffers > run.tableBuffers ||
      static_cast<uint64_t>(bufferIndexBase) + h->w[DH_NUM_INTERNAL] > run.tableBuffers)
    return ENGINE_ERR_TOO_FEW_BUFFERS;
  if (h->w[DH_NUM_DELTAS] != 1) {
    VN_Trace(wdxG.handle, "Vandrel: Number of fragments in section 0x%08x is not valid 0x%08x\n", i,
             h->w[DH_NUM_DELTAS]);
    return ENGINE_ERR_FRAGMENT_COUNT;
  }
  delta_read_image_info(ram_ptr(buf) + DELTA_HEADER_SIZE);
  const uint64_t base = static_cast<uint64_t>(run.imageStart) +
                        section_base_offset(h->w[DH_OLD_OFFSET], h->w[DH_NEW_OFFSET], wdxG.sectorSz);
  if (base > 0xFFFFFFFFull) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  wdxG.sectionBase = static_cast<uint32_t>(base);
  wdxG.numBuffers = static_cast<uint32_t>(sectionBuffers);
  if (const EngineError e = read_section_table(run, h)) return e;
  if (h->w[DH_SECTOR_SIZE] != wdxG.sectorSz) {
    VN_Trace(wdxG.handle,
             "Vandrel: Block size mismatch wdxG.sectorSz 0x%08x VN_GetBlockSize 0x%08x num_blocks_in_sect 0x%08x\n",
             h->w[DH_SECTOR_SIZE], ImageBlockSize, run.nb);
    return ENGINE_ERR_SECTOR_SIZE;
  }
  wdxG.sectionSteps = 0;
  wdxG.sectorBuffer = nullptr;
  wdxG.compType = static_cast<uint8_t>(h->w[DH_FLAGS] & 15);
  uint32_t next = 0;
  if (!next_head(headAt, h->w[DH_DELTA_SIZE], &next)) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  if (pass == 0 && image_check_source_sig()) {
    if (wdxG.error) return wdxG.error;
    SectionResults[i] = 0;
    wdxG.deltaOffset = next;
    release();
    return 0;
  }
  if (wdxG.error) return wdxG.error;
  if (wdxG.compType) return compressed_section();
  if (wdxG.op == OP_ONLY_SCOUT) {
    VN_Trace(wdxG.handle, "Vandrel: image is not A, delta section %d\n", i);
    return ENGINE_ERR_IMAGE_NOT_OLD;
  }
  if (const EngineError e = inplace_update_section(pass, SectionResults[i])) return e;
  if (pass) {
    report_progress();
    if (wdxG.error) return wdxG.error;
    wdxG.doneNewBytes += wdxG.newSize;
  }
  wdxG.deltaOffset = next;
  SectionResults[i] = wdxG.resumePoint;
  release();
  return 0;
}

EngineError run_pass(const Run& run, uint32_t pass) {
  wdxG.deltaOffset = (run.first->w[DH_FLAGS] & IUF_SEVERAL_SECTIONS) ? DELTA_HEAD_SIZE : 0;
  for (uint32_t i = 0; i < wdxG.sectionCount; i++) {
    const EngineError r = run_section(run, i, pass);
    if (r) return r;
  }
  return 0;
}

// Sums the section sizes for the progress scale; refuses IFS together
// with a compression type.
EngineError section_totals(const DeltaHeader* first) {
  auto check = [](const uint32_t* w) {
    if ((w[DH_FLAGS] & IUF_IFS) && (w[DH_FLAGS] & 15)) {
      VN_Trace(wdxG.handle, "Vandrel: This KRI does not support IFS on compressed images\n");
      return false;
    }
    return true;
  };
  if (!(first->w[DH_FLAGS] & IUF_SEVERAL_SECTIONS)) {
    wdxG.totalOldSize = wdxG.oldSize;
    wdxG.totalNewSize = wdxG.newSize;
    return check(first->w) ? 0 : ENGINE_ERR_IFS_COMPRESSED;
  }
  const uint32_t lo = mal_allocate(0);
  const uint32_t buf = mal_allocate(DELTA_HEAD_SIZE);
  if (!buf) return wdxG.error;
  uint8_t* head = ram_ptr(buf);
  uint32_t at = DELTA_HEAD_SIZE;
  uint64_t oldSum = 0, newSum = 0;
  EngineError r = 0;
  for (uint32_t i = 0; i < wdxG.sectionCount && !r; i++) {
    if (const EngineError e = read_head(at, head)) return e;
    uint32_t w[22];
    for (int k = 0; k < 22; k++) w[k] = get_le32(head + 4 * k);
    oldSum += get_le32(head + 88);
    newSum += get_le32(head + 92);
    if (!check(w)) r = ENGINE_ERR_IFS_COMPRESSED;
    else if (!next_head(at, w[DH_DELTA_SIZE], &at)) r = wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  }
  mal_set_free_start(lo);
  if (r) return r;
  if (oldSum > 0xFFFFFFFFull || newSum > 0xFFFFFFFFull) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  wdxG.totalOldSize = static_cast<uint32_t>(oldSum);
  wdxG.totalNewSize = static_cast<uint32_t>(newSum);
  return 0;
}

// Overwrites the internal buffers with 0xFF. Only blocks that a section
// named as internal are touched: never a caller's backup buffer.
EngineError wipe_internal_buffers(const Run& run) {
  const uint32_t bs = ImageBlockSize;
  const uint32_t lo = mal_allocate(0);
  if (mal_allocate_from_end(0) - lo < bs) return wdxG.error = ENGINE_ERR_NO_MEMORY;
  uint8_t* scratch = ram_ptr(lo);
  for (uint32_t i = 0; i < run.first->w[DH_NUM_INTERNAL]; i++) {
    const uint32_t n = bufferIndexBase + i;
    if (n < wdxG.numBackupBuffers || n >= run.tableBuffers) continue;
    for (uint32_t j = 0; j < run.nb; j++) {
      const uint32_t addr = wdxG.blockTable[n * run.nb + j];
      if (addr == NO_BLOCK) continue;
      mem_set(scratch, 0xFF, bs);
      wdxG.error = port_write_block(wdxG.handle, addr, scratch);
      if (wdxG.error) return wdxG.error;
    }
  }
  return 0;
}

}  // namespace

EngineError update_image(void* handle, uint32_t image_start, uint32_t image_size, uint32_t ram_start,
                         uint32_t ram_size, uint32_t internal_ram_start, uint32_t internal_ram_size,
                         const uint32_t* bckbuffer, uint32_t num_buff, uint32_t op, uint32_t resume_size,
                         const uint32_t* resume_block) {
  (void)image_size;
  const uint32_t kept = wdxG.flags;
  mem_set(&wdxG, 0, sizeof(wdxG));
  wdxG.flags = kept & IUF_INSTALLER_MASK;
  FirstSectorCheck = 1;
  wdxG.sectionIndex = 0;
  wdxG.handle = handle;
  RamCopyArea = nullptr;
  SectionResults = nullptr;
  if (op == OP_RUN_SAVED || op == OP_SCOUT_SAVE) {
    // Saved-section runs are not part of this core.
    VN_Trace(handle, "Vandrel: Invalid operation number %d\n", op);
    return ENGINE_ERR_INVALID_OP;
  }
  image_ram_bind(ram_start, ram_size);
  mal_create(ram_start, ram_size);
  mal_set_sub_region(internal_ram_size ? internal_ram_start : 0, internal_ram_size);

  const uint32_t headAddr = mal_allocate(DELTA_HEAD_SIZE);
  if (!headAddr) return wdxG.error;
  uint8_t* head = ram_ptr(headAddr);
  wdxG.error = port_get_delta(handle, head, 0, DELTA_HEAD_SIZE);
  if (wdxG.error) return wdxG.error;
  const DeltaHeader* h = delta_parse_header(head);
  if (!h) return wdxG.error;
  ImageStreamCount = (wdxG.flags2 & F2_REVERSE) ? 7 : 6;

  if (wdxG.flags & IUF_TRACE_PHASE) {
    VN_Trace(handle, "Vandrel: Starting update. version: %s\n", "6,2,29,19");
    VN_Trace(handle, "Vandrel: Protocol versions are: KRI %d delta %d scout %d delta scout %d\n", KRI_VERSION,
             h->w[DH_VERSION], KRI_SCOUT_VERSION, h->w[DH_SCOUT_VERSION]);
    VN_Trace(handle, "Vandrel: Core is supported\n");
    VN_Trace(handle, "Vandrel: OEM parameters. Start address 0x%08x, RAM <0x%08x,0x%08x>, InternalRAM <0x%08x,0x%08x>",
             image_start, ram_start, ram_size, internal_ram_start, internal_ram_size);
    VN_Trace(handle, "bckbuffer <");
    for (uint32_t i = 0; i < num_buff && bckbuffer; i++) VN_Trace(handle, i ? ", 0x%08x" : "0x%08x", bckbuffer[i]);
    VN_Trace(handle, ">, NumBuff=0x%08x, Op=0x%08x\n", num_buff, op);
    trace_params(h->w, true);
  }
  wdxG.sectorSz = h->w[DH_SECTOR_SIZE];
  wdxG.backupAlign = h->w[DH_BACKUP_ALIGN];
  if (num_buff < h->w[DH_NUM_BUFFERS]) {
    VN_Trace(handle, "Vandrel: number of buffer not match, delta created with = %d, given = %d\n",
             h->w[DH_NUM_BUFFERS], num_buff);
    return ENGINE_ERR_TOO_FEW_BUFFERS;
  }
  image_install_callbacks();
  if (const EngineError e = image_init_check()) return e;
  if (wdxG.flags & IUF_TRACE_DELTA_READS)
    VN_Trace(handle, "Vandrel: Read from delta. offset 0x%08x size 0x%08x sig 0x%08x\n", 0u, DELTA_HEAD_SIZE,
             calc_sig(0, head, DELTA_HEAD_SIZE));
  if (op > OP_SCOUT_SAVE) {
    VN_Trace(handle, "Vandrel: Invalid operation number %d\n", op);
    return ENGINE_ERR_INVALID_OP;
  }
  wdxG.callbacks.readDelta = image_read_delta;
  wdxG.op = static_cast<uint8_t>(op);
  if (const EngineError e = delta_check_versions(h, head, 0x7FFFFFFF, 0x7FFFFFFF, ram_size)) return e;
  delta_read_image_info(head + DELTA_HEADER_SIZE);
  // Nothing to update, but only once the delta has passed every check.
  if (h->w[DH_NEW_SIZE] == 0) return 0;

  ImageBlockSize = port_get_block_size(handle);
  const uint32_t bs = ImageBlockSize;
  const uint32_t nb = bs ? wdxG.sectorSz / bs : 0;
  if (nb == 0 || nb * bs != wdxG.sectorSz) {
    VN_Trace(handle,
             "Vandrel: Error in sector size match. delta created with sector size 0x%08x, given 0x%08x as the "
             "number of blocks and VN_GetBlockSize returned 0x%08x\n",
             wdxG.sectorSz, nb, bs);
    return ENGINE_ERR_SECTOR_SIZE;
  }
  wdxG.sectionCount = h->w[DH_NUM_DELTAS];
  wdxG.numBackupBuffers = h->w[DH_NUM_BUFFERS];
  const uint64_t buffers = static_cast<uint64_t>(h->w[DH_NUM_BUFFERS]) + h->w[DH_NUM_INTERNAL];
  const uint64_t tableBytes = buffers * nb * 4;
  if (tableBytes > ram_size || wdxG.sectionCount > ram_size / 4) return wdxG.error = ENGINE_ERR_NO_MEMORY;
  wdxG.numBuffers = static_cast<uint32_t>(buffers);
  const uint32_t tableAddr = mal_allocate(static_cast<uint32_t>(tableBytes));
  if (!tableAddr && tableBytes) return wdxG.error;
  wdxG.blockTable = ram_ptr<uint32_t>(tableAddr);
  for (uint32_t k = 0; k < buffers * nb; k++)
    wdxG.blockTable[k] = k < wdxG.numBackupBuffers * nb ? bckbuffer[k] : NO_BLOCK;
  if (op == OP_REVERSE) {
    VN_Trace(handle, "Vandrel: Can not do reverse update as KRI does not support it.\n");
    return wdxG.error = ENGINE_ERR_REVERSE_UNSUPPORTED;
  }
  if (EngineError r = section_totals(h)) return r;
  wdxG.totalSectors = (wdxG.totalOldSize / wdxG.sectorSz) + (wdxG.totalOldSize % wdxG.sectorSz ? 1 : 0);
  if (wdxG.totalSectors == 0) wdxG.totalSectors = 1;
  wdxG.doneNewBytes = wdxG.sectionSteps = 0;
  const uint32_t results = mal_allocate(4 * wdxG.sectionCount);
  if (!results && wdxG.sectionCount) return wdxG.error;
  SectionResults = ram_ptr<uint32_t>(results);
  for (uint32_t i = 0; i < wdxG.sectionCount; i++) SectionResults[i] = 0;

  const Run run{image_start, num_buff, h, nb, static_cast<uint32_t>(buffers)};
  bool scout = true;
  if (op == OP_NO_SCOUT || (op == OP_UPDATE && (wdxG.flags & VN_NO_SCOUT))) {
    wdxG.op = OP_NO_SCOUT;
    scout = false;
  }
  if (resume_block && resume_size >= UPDATE_RESUME_BLOCK_SIZE && resume_block[2] && wdxG.sectionCount) {
    SectionResults[0] = resume_block[2] - 1;
    scout = false;
  }
  if (scout) {
    if (EngineError r = run_pass(run, 0)) return r;
    if (op == OP_ONLY_SCOUT) return 0;
  }
  if (EngineError r = run_pass(run, 1)) return r;
  if (wdxG.error) return wdxG.error;
  if (const EngineError e = wipe_internal_buffers(run)) return e;
  wdxG.error = io_progress(100);
  return wdxG.error;
}

EngineError check_memory() {
  const uint32_t lo = mal_state.curr_start;
  const uint32_t hi = mal_state.curr_finish;
  if (wdxG.flags & IUF_TRACE_PHASE) VN_Trace(wdxG.handle, "Vandrel: %s", "Beginning of check_memory\n");
  volatile uint32_t* words = eng_ptr<uint32_t>(lo);
  if (hi > lo) {
    // The first word first: RAM that wraps around overwrites it later.
    words[0] = 4321;
    for (uint32_t i = 1; i < (hi - lo) / 4; i++) words[i] = 1234;
  }
  const uint32_t v = words[0];
  if (v == 4321) {
    if (wdxG.flags & IUF_TRACE_PHASE) VN_Trace(wdxG.handle, "Vandrel: %s", "End of check_memory with succsess\n");
    return 0;
  }
  if (v == 1234) VN_Trace(wdxG.handle, "Vandrel: RAM seems to be cyclic start_mem_addr 0x%08x \n", lo);
  else VN_Trace(wdxG.handle, "Vandrel: RAM seems to be totaly corrupted start_mem_addr 0x%08x \n", lo);
  return wdxG.error = ENGINE_ERR_RAM_TEST;
}
