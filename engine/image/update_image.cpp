#include "engine/image/update_image.h"

#include "board/platform/mem_ops.h"
#include "engine/image/calc_sig.h"
#include "engine/image/comp_binding.h"
#include "engine/image/comp_section.h"
#include "engine/image/comp_types.h"
#include "engine/image/comp_update.h"
#include "engine/image/delta_header.h"
#include "engine/image/delta_stream.h"
#include "engine/image/image_io.h"
#include "engine/image/image_ram.h"
#include "engine/image/inplace_update.h"
#include "board/platform/le_bytes.h"
#include "engine/image/section_check.h"
#include "engine/image/section_ctx.h"
#include "engine/image/wdxg.h"
#include "engine/installer/engine_defaults.h"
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

SectionLimits limits_of(const Run& run) {
  return SectionLimits{run.imageStart, run.numBuff, run.first->w[DH_NUM_BUFFERS], wdxG.sectorSz, run.nb,
                       run.tableBuffers};
}

// What an OP_SCOUT_SAVE call leaves for OP_RUN_SAVED: the call's arguments
// it must be given again and a copy of the delta's first head.
struct SavedRun {
  bool valid;
  Run run;
  uint32_t ramStart, ramSize;
  const uint32_t* blockTable;  // its first entries are the caller's buffers
  uint8_t head[DELTA_HEAD_SIZE];
};
SavedRun g_saved;

bool phase_log() { return wdxG.flags & IUF_TRACE_PHASE; }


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

// Puts the blocks of the section's `count` internal buffers (i16 LE sector
// numbers relative to the section base) into the block table behind
// bufferIndexBase. They must lie in the partition outside the section's
// own sectors: their blocks are overwritten and wiped.
EngineError place_internal_buffers(const Run& run, const uint8_t* sectors, uint32_t count) {
  const SectionLimits lim = limits_of(run);
  const uint32_t span = section_span_sectors(wdxG.oldSize, wdxG.newSize, wdxG.sectorSz);
  for (uint32_t k = 0; k < count; k++) {
    uint32_t at = 0;
    if (!section_internal_address(lim, wdxG.sectionBase, span, static_cast<int16_t>(get_le16(sectors + 2 * k)), &at))
      return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
    for (uint32_t j = 0; j < run.nb; j++)
      wdxG.blockTable[(bufferIndexBase + k) * run.nb + j] = at + j * ImageBlockSize;
  }
  return 0;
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
  // Internal buffers go behind the caller's buffers in the block table.
  if (I && bufferIndexBase < wdxG.numBackupBuffers) return wdxG.error = ENGINE_ERR_TOO_FEW_BUFFERS;
  if (const EngineError e = place_internal_buffers(run, p, I)) return e;
  p += 2 * I;
  wdxG.deltaOffset += static_cast<uint32_t>(T);
  wdxG.streamHead = const_cast<uint8_t*>(p);
  return 0;
}

// OP_SCOUT_SAVE, updating pass: the section, entered and with its table
// read, is kept with its memory for OP_RUN_SAVED, which opens its streams
// and updates it from SectionResults[i]. Nothing is written here.
EngineError keep_section(uint32_t i, const DeltaHeader* h, uint32_t next) {
  const uint32_t I = h->w[DH_NUM_INTERNAL];
  const SectionExtras x{bufferIndexBase, ImageByteOrder, wdxG.streamHead - 2 * I, I};
  if (image_failed(scout_save_hook(i, wdxG.sectionBase, SectionResults[i]))) return wdxG.error;
  if (const EngineError e = section_ctx_save(i, x)) return e;
  // With one section the live wdxG is the saved entry: it keeps the
  // section's stream start.
  if (section_ctx_count() >= 2) wdxG.deltaOffset = next;
  return 0;
}

// A section with a compression type: a type without codecs is refused as
// comp_set_type traces it. The scout pass sets the section up and finds
// its ResumePoint; OP_SCOUT_SAVE's updating pass sets it up and keeps it
// for OP_RUN_SAVED; any other updating pass runs comp_update_sectors. The
// head check refuses every compressed section before this point today.
EngineError compressed_section(uint32_t i, const DeltaHeader* h, uint32_t next, uint32_t pass) {
  if (!comp_type_has_codecs(wdxG.compType)) {
    uint32_t align = 0;
    return comp_set_type(wdxG.compType, &align, nullptr);
  }
  if (pass && wdxG.op == OP_SCOUT_SAVE) {
    if (const EngineError e = comp_section_setup(wdxG.compType, 1, SectionResults[i])) return e;
    return keep_section(i, h, next);
  }
  if (!pass) {
    if (const EngineError e = comp_section_setup(wdxG.compType, 0, 0)) return e;
    SectionResults[i] = wdxG.resumePoint;
    wdxG.deltaOffset = next;
    return 0;
  }
  if (const EngineError e = comp_section_setup(wdxG.compType, 1, SectionResults[i])) return e;
  if (const EngineError e = comp_update_sectors()) return e;
  wdxG.deltaOffset = next;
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
  if (const EngineError e = section_head_refusal(limits_of(run), h->w, i, pass)) return e;
  delta_read_image_info(ram_ptr(buf) + DELTA_HEADER_SIZE);
  wdxG.sectionBase = run.imageStart +
                     section_base_offset(h->w[DH_OLD_OFFSET], h->w[DH_NEW_OFFSET], wdxG.sectorSz);
  wdxG.numBuffers = h->w[DH_NUM_BUFFERS] + h->w[DH_NUM_INTERNAL];
  if (const EngineError e = read_section_table(run, h)) return e;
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
  if (wdxG.compType) return compressed_section(i, h, next, pass);
  if (wdxG.op == OP_ONLY_SCOUT) {
    VN_Trace(wdxG.handle, "Vandrel: image is not A, delta section %d\n", i);
    return ENGINE_ERR_IMAGE_NOT_OLD;
  }
  if (pass && wdxG.op == OP_SCOUT_SAVE) return keep_section(i, h, next);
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

// The end of an OP_SCOUT_SAVE call: every section is saved with its memory;
// the internal buffers are wiped and 100 per cent reported by the
// OP_RUN_SAVED call that updates them.
EngineError keep_run(const Run& run, uint32_t ram_start, uint32_t ram_size, const uint8_t* head) {
  section_ctx_sort();
  g_saved.run = run;
  g_saved.ramStart = ram_start;
  g_saved.ramSize = ram_size;
  g_saved.blockTable = wdxG.blockTable;
  mem_copy(g_saved.head, head, DELTA_HEAD_SIZE);
  g_saved.valid = true;
  return 0;
}

// OP_RUN_SAVED is given what its OP_SCOUT_SAVE call was given: the image,
// the engine RAM, the backup buffers and the delta.
bool same_call(uint32_t image_start, uint32_t ram_start, uint32_t ram_size, const uint32_t* bckbuffer,
               uint32_t num_buff) {
  const Run& r = g_saved.run;
  if (!g_saved.valid || r.imageStart != image_start || g_saved.ramStart != ram_start ||
      g_saved.ramSize != ram_size || r.numBuff != num_buff || ImageRamStart != ram_start)
    return false;
  const uint64_t entries = static_cast<uint64_t>(r.first->w[DH_NUM_BUFFERS]) * r.nb;
  if (entries && !bckbuffer) return false;
  for (uint64_t k = 0; k < entries; k++)
    if (g_saved.blockTable[k] != bckbuffer[k]) return false;
  return true;
}

// One restored section of OP_RUN_SAVED (section index i).
EngineError run_saved_section(const Run& run, uint32_t i, void* handle) {
  const int32_t entry = section_ctx_find(i);
  SectionExtras x{};
  if (entry < 0) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  if (const EngineError e = section_ctx_restore(static_cast<uint32_t>(entry), &x)) return e;
  if (image_failed(section_restore_hook_a())) return wdxG.error;
  if (image_failed(section_restore_hook_b(static_cast<uint32_t>(entry), i, SectionResults[i]))) return wdxG.error;
  wdxG.sectionIndex = static_cast<uint16_t>(i);
  wdxG.handle = handle;
  wdxG.op = OP_RUN_SAVED;
  bufferIndexBase = x.bufferIndexBase;
  ImageByteOrder = x.imageByteOrder;
  if (const EngineError e = place_internal_buffers(run, x.internalSectors, x.internalCount)) return e;
  if (wdxG.compType) {
    if (const EngineError e = comp_run_saved_section()) return e;
    wdxG.resumePoint = 0x7FFFFFFF;
  } else {
    const uint32_t lo = mal_allocate(0);
    const uint32_t hi = mal_allocate_from_end(0);
    wdxG.callbacks.readSource = io_read_source;
    wdxG.sectorMap = nullptr;
    const EngineError e = inplace_update_section(1, SectionResults[i]);
    mal_set_free_start(lo);
    mal_set_free_finish(hi);
    if (e) return e;
    report_progress();
    if (wdxG.error) return wdxG.error;
    wdxG.doneNewBytes += wdxG.newSize;
  }
  SectionResults[i] = wdxG.resumePoint;
  return section_ctx_save(static_cast<uint32_t>(entry), x);
}

// OP_RUN_SAVED: updates the sections that the last OP_SCOUT_SAVE call kept,
// in section order, continuing its engine RAM. The saved state is used
// once: any failure, and any later call, needs a new OP_SCOUT_SAVE.
EngineError run_saved(void* handle, uint32_t image_start, uint32_t ram_start, uint32_t ram_size,
                      const uint32_t* bckbuffer, uint32_t num_buff) {
  FirstSectorCheck = 1;
  if (!same_call(image_start, ram_start, ram_size, bckbuffer, num_buff)) {
    g_saved.valid = false;
    VN_Trace(handle, "Vandrel: no saved sections for this run (operation %d)\n", OP_RUN_SAVED);
    return ENGINE_ERR_INVALID_OP;
  }
  g_saved.valid = false;
  wdxG.handle = handle;
  wdxG.op = OP_RUN_SAVED;
  wdxG.error = 0;
  // The delta must be the one that was scouted: the same head, and a body
  // that still has the head's signature.
  uint8_t head[DELTA_HEAD_SIZE];
  wdxG.error = port_get_delta(handle, head, 0, DELTA_HEAD_SIZE);
  if (wdxG.error) return wdxG.error;
  bool same = true;
  for (uint32_t k = 0; k < DELTA_HEAD_SIZE; k++) same = same && head[k] == g_saved.head[k];
  if (!same) {
    VN_Trace(handle, "Vandrel: delta is corrupt (signature failure) [0x%08x]\n", ENGINE_ERR_DELTA_SIG);
    return wdxG.error = ENGINE_ERR_DELTA_SIG;
  }
  if (const EngineError e = delta_check_sig(head, g_saved.run.first)) return e;
  // Op 5 may have run in less RAM than the update needs (DeltaHeader word
  // 20); the sections are not started without it.
  if (g_saved.run.first->w[DH_RAM_NEEDED] > ram_size) {
    VN_Trace(handle, "Vandrel: Not enough RAM. Delta created with 0x%08x UA gave to KRI 0x%08x\n",
             g_saved.run.first->w[DH_RAM_NEEDED], ram_size);
    return wdxG.error = ENGINE_ERR_NO_MEMORY;
  }
  if (image_failed(run_saved_hook())) return wdxG.error;
  const Run run = g_saved.run;
  for (uint32_t i = 0; i < wdxG.sectionCount; i++)
    if (image_failed(run_saved_section(run, i, handle))) return wdxG.error;
  wdxG.handle = handle;
  if (const EngineError e = wipe_internal_buffers(run)) return e;
  wdxG.error = io_progress(100);
  return wdxG.error;
}

}  // namespace

EngineError update_image(void* handle, uint32_t image_start, uint32_t image_size, uint32_t ram_start,
                         uint32_t ram_size, uint32_t internal_ram_start, uint32_t internal_ram_size,
                         const uint32_t* bckbuffer, uint32_t num_buff, uint32_t op, uint32_t resume_size,
                         const uint32_t* resume_block) {
  (void)image_size;
  update_image_hook();
  if (op == OP_RUN_SAVED) return run_saved(handle, image_start, ram_start, ram_size, bckbuffer, num_buff);
  g_saved.valid = false;
  const uint32_t kept = wdxG.flags;
  mem_set(&wdxG, 0, sizeof(wdxG));
  wdxG.flags = kept & IUF_INSTALLER_MASK;
  FirstSectorCheck = 1;
  wdxG.sectionIndex = 0;
  wdxG.handle = handle;
  RamCopyArea = nullptr;
  SectionResults = nullptr;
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
  const Run run{image_start, num_buff, h, nb, static_cast<uint32_t>(buffers)};
  // Every section is checked before the first pass: no write happens for a
  // delta that a later section would refuse.
  if (const EngineError e = section_heads_check(limits_of(run), h->w)) return e;
  wdxG.totalSectors = (wdxG.totalOldSize / wdxG.sectorSz) + (wdxG.totalOldSize % wdxG.sectorSz ? 1 : 0);
  if (wdxG.totalSectors == 0) wdxG.totalSectors = 1;
  wdxG.doneNewBytes = wdxG.sectionSteps = 0;
  const uint32_t results = mal_allocate(4 * wdxG.sectionCount);
  if (!results && wdxG.sectionCount) return wdxG.error;
  SectionResults = ram_ptr<uint32_t>(results);
  for (uint32_t i = 0; i < wdxG.sectionCount; i++) SectionResults[i] = 0;

  if (const EngineError e = section_ctx_alloc(wdxG.sectionCount)) return e;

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
  if (op == OP_SCOUT_SAVE) return keep_run(run, ram_start, ram_size, head);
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
