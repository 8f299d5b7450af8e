/*
 * Reads a deployment package through delta_fetch: checks it, picks the components that an id list
 * and a kind select, and answers questions about their records. dp_open must come before the
 * counting and walking calls; it counts the relevant entries, which later calls address by an
 * index from 0. dp_get_component loads the component behind such an index, and dp_first_component
 * and dp_next_component chain their record walks into one. The reader holds a single loaded
 * component, so a call that loads another ends a walk in progress. Decoded records sit at the
 * installer allocator's low end until their scratch position is given back.
 */
#include "engine/installer/deployment_package.h"

#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "engine/image/calc_sig.h"
#include "board/platform/le_bytes.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/wstr.h"

namespace {

// The letters are padded with zeros to fill the 20 bytes before the format version, and the zeros
// take part in the comparison.
constexpr uint8_t kMagic[DP_MAGIC_SIZE] = {'V', 'a', 'n', 'd', 'r', 'e', 'l', 'Q', 'D', 'P',
                                           'P', 'a', 'c', 'k', 'a', 'g', 'e', 0,   0,   0};
constexpr uint32_t kMaxBackupBuffers = 10000;
constexpr uint32_t kSectionHeadSize = 100;

// Leaves *out alone on failure, so the caller's initial value stays.
EngineError read_u32(uint32_t offset, uint32_t* out) {
  uint8_t b[4];
  EngineError err = delta_fetch(nullptr, b, offset, 4);
  if (err == ENGINE_OK) *out = get_le32(b);
  return err;
}

bool relevant(const DpReader* r, const DpEntry* e) {
  return dp_id_wanted(r, dp_entry_id(e)) && dp_kind_matches(r, dp_entry_kind(e));
}

// Offset of the entry behind the one at `offset`; false when it would leave
// the package (or 32 bits): the record count comes from the package.
bool next_entry_offset(const DpReader* r, const DpEntry* e, uint32_t* offset) {
  // Computed in 64 bits: a wrapped product could send the walk back to bytes it has already read.
  uint64_t next = uint64_t{*offset} + DP_ENTRY_HEAD_SIZE + uint64_t{DP_ENTRY_RECORD_SIZE} * e->record_count;
  if (next > r->total_size) return false;
  *offset = static_cast<uint32_t>(next);
  return true;
}

// Reads entry `index` at `offset`, which must lie wholly in the package.
EngineError read_entry_checked(const DpReader* r, DpEntry* e, uint32_t offset) {
  // Bounds the fixed head; the records behind it are bounded by next_entry_offset once
  // record_count is known.
  if (uint64_t{offset} + DP_ENTRY_HEAD_SIZE > r->total_size) return ENGINE_ERR_DP_HEADER;
  return dp_read_entry(e, offset);
}

// Frees the block at `scratch` and whatever was allocated behind it at the low end, so scratch
// must be given back in reverse order. Blocks taken from the high end are not affected.
EngineError give_back(uint32_t scratch) {
  region_release_start(&QDPIGlobalResources::mal, scratch);
  return ENGINE_OK;
}

}  // namespace

// The answer is inverted: 0 for a package, 1 for anything else. A failed read leaves it unwritten.
EngineError dp_is_package(uint32_t* out_not_package) {
  uint8_t b[DP_MAGIC_SIZE];
  EngineError err = delta_fetch(nullptr, b, 0, sizeof b);
  if (err != ENGINE_OK) return err;
  *out_not_package = mem_compare(b, kMagic, sizeof b) == 0 ? 0 : 1;
  return ENGINE_OK;
}

EngineError dp_check_version() {
  uint32_t v = 0;
  EngineError err = read_u32(20, &v);
  if (err != ENGINE_OK) return err;
  if (v != DP_FORMAT_VERSION) {
    VN_ERROR(ENGINE_ERR_DP_VERSION, "Mismatch in DP version support. Received 0x%x, and supporting 0x%x\n", v,
             DP_FORMAT_VERSION);
    return ENGINE_ERR_DP_VERSION;
  }
  return ENGINE_OK;
}

EngineError dp_check_size(uint32_t* out_total, uint32_t* out_signed_length) {
  uint32_t total = 0;
  EngineError err = read_u32(28, &total);
  if (err != ENGINE_OK) return err;
  // Also keeps total - 4 from wrapping. The last 4 bytes hold the stored CRC-32: a package of 1000
  // bytes is signed over bytes 0 to 995, with the trailer at 996.
  if (total < DP_HEADER_SIZE) {
    VN_ERROR(ENGINE_ERR_DP_HEADER,
             "Invalid DP header. DP size is smaller than expected header size. DP size - 0x%x\n", total);
    return ENGINE_ERR_DP_HEADER;
  }
  *out_total = total;
  *out_signed_length = total - 4;
  return ENGINE_OK;
}

EngineError dp_signature(uint32_t* out_sig) {
  uint32_t total = 0, length = 0;
  EngineError err = dp_check_size(&total, &length);
  if (err != ENGINE_OK) return err;
  return delta_range_crc(out_sig, 0, length, 0);
}

// CRC-32 of the bytes [from, to), read in pieces as large as free RAM permits, with the running
// value passed on from piece to piece. An empty range gives 0.
EngineError delta_range_crc(uint32_t* out_sig, uint32_t from, uint32_t to, uint32_t) {
  *out_sig = 0;
  RegionAllocator& r = QDPIGlobalResources::mal;
  uint32_t free = r.curr_finish - r.curr_start;
  // The first test catches crossed ends, where the subtraction above has wrapped to a huge size.
  if (r.curr_finish < r.curr_start || free == 0) {
    VN_ERROR(ENGINE_ERR_NO_MEMORY, "Not enough RAM to complete action of dp CRC computation.\n");
    return ENGINE_ERR_NO_MEMORY;
  }
  // With from = 0, to = 1000000 and 300000 bytes free, the reads are three of 300000 and one of
  // 100000.
  uint32_t chunk = to < free ? to : free;  // free is a multiple of 4, so the aligned chunk fits
  uint32_t buffer = region_allocate(&r, chunk);
  if (buffer == 0) {
    VN_ERROR(ENGINE_ERR_NO_MEMORY, "Cannot allocateRAM - size: 0x%x\n", chunk);
    return ENGINE_ERR_NO_MEMORY;
  }
  uint32_t sig = 0;
  for (uint32_t pos = from; pos < to;) {
    uint32_t n = to - pos < chunk ? to - pos : chunk;
    EngineError err = delta_fetch(nullptr, eng_ptr<uint8_t>(buffer), pos, n);
    if (err != ENGINE_OK) return err;
    sig = calc_sig(sig, eng_ptr<uint8_t>(buffer), n);
    if (wdxG.flags & IUF_TRACE_INTERMEDIATE_SIG)
      VN_Trace(wdxG.handle, "Vandrel: delta intermediate signature value 0x%08x\n", sig);
    pos += n;
  }
  region_release_start(&r, buffer);
  *out_sig = sig;
  return ENGINE_OK;
}

EngineError delta_load_header(uint32_t* out_words) {
  uint8_t b[88];
  EngineError err = delta_fetch(nullptr, b, 0, sizeof b);
  if (err != ENGINE_OK) return err;
  for (uint32_t i = 0; i < 22; ++i) out_words[i] = get_le32(b + 4 * i);
  return ENGINE_OK;
}

// Checks a delta that stands alone, without a package around it. The field tests run before the
// signature because word 1 is the end of the range it covers, and must be bounded first.
EngineError delta_check_header() {
  uint32_t w[22];
  EngineError err = delta_load_header(w);
  if (err != ENGINE_OK) return err;
  const EngineError bad = ENGINE_ERR_SINGLE_DELTA_HEADER;
  if (w[13] == 0) {
    VN_ERROR(bad, "Delta new size is 0\n");
    return bad;
  }
  if (w[6] > kMaxBackupBuffers) {
    VN_ERROR(bad, " Too many back buffers. Given: 0x%x\n", w[6]);
    return bad;
  }
  if (w[1] >= 0x80000000u) {
    VN_ERROR(bad, " Delta size too big, found 0x%x\n", w[1]);
    return bad;
  }
  // A delta shorter than its own head has no bytes for its signature to
  // cover; taking it would pass it unverified.
  if (w[1] < kSectionHeadSize) {
    VN_ERROR(bad, " Delta size too small, found 0x%x\n", w[1]);
    return bad;
  }
  if (w[2] != KRI_VERSION) {
    VN_ERROR(bad, " KRI version 0x%x does not match delta version 0x%x\n", KRI_VERSION, w[2]);
    return bad;
  }
  if (w[3] != KRI_SCOUT_VERSION) {
    VN_ERROR(bad, " KRI scout version 0x%x does not match delta scout version 0x%x\n", KRI_SCOUT_VERSION, w[3]);
    return bad;
  }
  uint32_t sig = 0;
  // Word 0 holds the expected value, so the range starts at byte 4.
  err = delta_range_crc(&sig, 4, w[1], 0);
  if (err != ENGINE_OK) return err;
  if (sig != w[0]) {
    VN_ERROR(bad, "Component delta signature error. Given 0x%8x, computed 0x%8x\n", w[0], sig);
    return bad;
  }
  return ENGINE_OK;
}

// Handles two kinds of input: with the magic, version, size and trailer are checked in that order;
// without it, the bytes are taken as a single delta and checked by its own header.
EngineError dp_validate() {
  uint32_t not_package = 1;
  EngineError err = dp_is_package(&not_package);
  if (err != ENGINE_OK) return err;
  if (not_package) return delta_check_header();
  err = dp_check_version();
  if (err != ENGINE_OK) return err;
  // The size is bounded as for the signature handed to the recovery
  // manager, so the trailer and the CRC-32 range stay inside the package.
  uint32_t total = 0, length = 0;
  err = dp_check_size(&total, &length);
  if (err != ENGINE_OK) return err;
  uint32_t trailer = 0;
  // `length` is both the end of the signed bytes and the position of the trailer.
  err = read_u32(length, &trailer);
  if (err != ENGINE_OK) return err;
  uint32_t sig = 0;
  err = delta_range_crc(&sig, 0, length, 0);
  if (err != ENGINE_OK) return err;
  if (sig != trailer) {
    VN_ERROR(ENGINE_ERR_DP_SIGNATURE, "Invalid DP signature. Expected 0x%8x, computed 0x%8x\n", trailer, sig);
    return ENGINE_ERR_DP_SIGNATURE;
  }
  return ENGINE_OK;
}

void dp_entry_init(DpEntry* entry) {
  *entry = DpEntry{};
  read_u32(20, &entry->format_version);
}

// Reads three words from byte 16 of the entry. format_version is not touched, so what
// dp_entry_init stored stays while the entry is reused for the next read.
EngineError dp_read_entry(DpEntry* entry, uint32_t offset) {
  uint8_t b[12];
  EngineError err = delta_fetch(nullptr, b, offset + 16, sizeof b);
  if (err != ENGINE_OK) return err;
  entry->flags = get_le32(b);
  entry->partition_id = get_le32(b + 4);
  entry->record_count = get_le32(b + 8);
  return ENGINE_OK;
}

// Bit 1 of the flags selects the kind: flags 0x2 or 0x3 give kind 0, flags 0x1 give kind 1.
uint32_t dp_entry_kind(const DpEntry* entry) { return (entry->flags & 0x2) ? 0 : 1; }
uint32_t dp_entry_id(const DpEntry* entry) { return entry->partition_id; }
EngineError dp_read_entry_count(uint32_t* out_count) { return read_u32(24, out_count); }

// A missing list selects nothing, so a reader opened with null has no relevant entries.
bool dp_id_wanted(const DpReader* r, uint32_t id) {
  if (r->id_list == nullptr) return false;
  for (uint32_t i = 0; i < r->id_count; ++i)
    if (r->id_list[i] == id) return true;
  return false;
}

bool dp_kind_matches(const DpReader* r, uint32_t kind) { return r->kind == kind; }

// Reads the version, the size and the table head, then walks the entries once to count the
// relevant ones. The walk state is reset, so a reader can be opened again.
EngineError dp_open(DpReader* r, const uint32_t* id_list, uint32_t id_count, uint8_t kind) {
  EngineError err = dp_check_version();
  if (err != ENGINE_OK) return err;
  err = read_u32(28, &r->total_size);
  if (err != ENGINE_OK) return err;
  err = read_u32(32, &r->table_offset);
  if (err != ENGINE_OK) return err;
  // Must hold before the table head is fetched. In 64 bits, an offset near 0xFFFFFFFF cannot wrap
  // to a small sum.
  if (uint64_t{r->table_offset} + DP_TABLE_HEAD_SIZE > r->total_size) {
    VN_ERROR(ENGINE_ERR_DP_HEADER, "Invalid DP header. DP size is smaller than expected header size. DP size - 0x%x\n",
             r->total_size);
    return ENGINE_ERR_DP_HEADER;
  }
  uint8_t t[DP_TABLE_HEAD_SIZE];
  err = delta_fetch(nullptr, t, r->table_offset, sizeof t);
  if (err != ENGINE_OK) return err;
  r->table_word0 = get_le32(t);
  // Three counts in the table head must add up to the entry count in the package header; the
  // 64-bit sum keeps a wrapped total from matching by chance.
  uint64_t deltas = uint64_t{get_le32(t + 8)} + get_le32(t + 12) + get_le32(t + 16);
  // The list is kept by pointer, so it must outlive the reader.
  r->id_list = id_list;
  r->id_count = id_count;
  r->kind = kind;
  r->component_offset = 0;
  r->entry_index = 0;
  r->relevant_index = 0;
  r->relevant_count = 0;
  dp_entry_init(&r->entry);
  uint32_t entries = 0;
  err = dp_read_entry_count(&entries);
  if (err != ENGINE_OK) return err;
  if (deltas != entries) {
    VN_ERROR(ENGINE_ERR_DP_HEADER,
             "Invalid deployment package header. Number of deltas 0x%x, and number of found entries is 0x%x\n",
             static_cast<uint32_t>(deltas), entries);
    return ENGINE_ERR_DP_HEADER;
  }
  r->delta_count = entries;
  uint32_t offset = DP_HEADER_SIZE;
  // Each step moves forward by at least the entry's head and stays within total_size, so an
  // oversized delta_count ends in an error instead of a long loop.
  for (uint32_t k = 0; k < r->delta_count; ++k) {
    err = read_entry_checked(r, &r->entry, offset);
    if (err == ENGINE_OK && !next_entry_offset(r, &r->entry, &offset)) err = ENGINE_ERR_DP_HEADER;
    // k is the number of entries found whole before the failure. Other errors are passed on
    // without this message.
    if (err == ENGINE_ERR_DP_HEADER) {
      VN_ERROR(ENGINE_ERR_DP_HEADER,
               "Invalid deployment package header. Number of deltas 0x%x, and number of found entries is 0x%x\n",
               r->delta_count, k);
    }
    if (err != ENGINE_OK) return err;
    if (relevant(r, &r->entry)) ++r->relevant_count;
  }
  return ENGINE_OK;
}

EngineError dp_get_relevant_count(const DpReader* r, uint32_t* out_count) {
  *out_count = r->relevant_count;
  return ENGINE_OK;
}

// Entries vary in length, so the search starts behind the header each time. `i` counts relevant
// entries, the result counts all: with relevant entries at 0, 2 and 5, i = 1 answers 2.
EngineError dp_find_entry(DpReader* r, uint32_t i, int32_t* out_entry_index) {
  *out_entry_index = -1;
  uint32_t offset = DP_HEADER_SIZE;
  uint32_t seen = 0;
  for (uint32_t k = 0; k < r->delta_count; ++k) {
    EngineError err = read_entry_checked(r, &r->entry, offset);
    if (err != ENGINE_OK) return err;
    if (relevant(r, &r->entry)) {
      if (seen == i) {
        r->entry_offset = offset;
        *out_entry_index = static_cast<int32_t>(k);
        return ENGINE_OK;
      }
      ++seen;
    }
    if (!next_entry_offset(r, &r->entry, &offset)) break;
  }
  VN_ERROR(ENGINE_ERR_COMPONENT_HEADER, "Invalid component header. Failed on component delta at offset 0x%x\n",
           offset);
  return ENGINE_ERR_COMPONENT_HEADER;
}

// `k` is the position among all entries, as dp_find_entry answers it. Records are 8 bytes, offset
// then size: k = 3 lies 24 bytes behind the table head.
EngineError dp_read_delta_record(DpReader* r, uint32_t k, uint32_t* out_offset, uint32_t* out_size) {
  if (k >= r->delta_count) return ENGINE_ERR_NO_COMPONENT;
  uint64_t at = uint64_t{r->table_offset} + DP_TABLE_HEAD_SIZE + 8 * uint64_t{k};
  if (at + 8 > r->total_size) return ENGINE_ERR_DP_HEADER;
  uint8_t b[8];
  EngineError err = delta_fetch(nullptr, b, static_cast<uint32_t>(at), sizeof b);
  if (err != ENGINE_OK) return err;
  *out_offset = get_le32(b);
  *out_size = get_le32(b + 4);
  return ENGINE_OK;
}

EngineError dp_component_location(DpReader* r, uint32_t i, uint32_t* out_offset, uint32_t* out_size) {
  if (i >= r->relevant_count) return ENGINE_ERR_NO_COMPONENT;
  int32_t index = -1;
  EngineError err = dp_find_entry(r, i, &index);
  if (err != ENGINE_OK) return err;
  return dp_read_delta_record(r, static_cast<uint32_t>(index), out_offset, out_size);
}

EngineError dp_locate_component(uint32_t index, uint32_t* out_offset, uint32_t* out_size, const uint32_t* id_list,
                                uint32_t id_count, uint8_t kind) {
  DpReader reader{};
  EngineError err = dp_open(&reader, id_list, id_count, kind);
  if (err != ENGINE_OK) return err;
  return dp_component_location(&reader, index, out_offset, out_size);
}

EngineError dp_count_components(uint32_t* out_count, const uint32_t* id_list, uint32_t id_count, uint8_t kind) {
  DpReader reader{};
  EngineError err = dp_open(&reader, id_list, id_count, kind);
  if (err != ENGINE_OK) return err;
  return dp_get_relevant_count(&reader, out_count);
}

// The location is asked from the port with the reader's selection. A null out_scratch leaves the
// records undecoded. ENGINE_ERR_NO_COMPONENT for an index past the last is what ends
// walk_to_component.
EngineError dp_get_component(DpReader* r, uint32_t i, ComponentHeaderRecord* rec, uint32_t* out_offset,
                             uint32_t* out_scratch, bool verify) {
  if (i >= r->relevant_count) return ENGINE_ERR_NO_COMPONENT;
  EngineError err = port_call_locate_component(i, out_offset, r->id_list, r->id_count, r->kind);
  if (err != ENGINE_OK) return err;
  return component_read_header(rec, *out_offset, out_scratch, verify);
}

namespace {

// Data offset of the record the walk stands on.
EngineError answer_record(DpReader* r, const FileRecordHead* head, uint32_t* out_data_offset) {
  return dp_record_data_offset(r, head, out_data_offset);
}

// Reads relevant components from r->relevant_index on until one has a
// record; the previous component's records are given back first.
EngineError walk_to_component(DpReader* r, FileRecordHead* head, uint32_t* out_data_offset, uint32_t* scratch) {
  // On success the component's records stay allocated, with *scratch as the position to release.
  // Components with 0, 0 and 2 records end up on the third; the first two are released on the way.
  for (;;) {
    uint32_t offset = 0;
    // The walk asks for the signature check; the counting and marking calls pass false.
    EngineError err = dp_get_component(r, r->relevant_index, &r->component, &offset, scratch, true);
    if (err == ENGINE_ERR_NO_COMPONENT) return ENGINE_ERR_END_OF_ITEMS;
    if (err != ENGINE_OK) return err;
    r->component_offset = offset;
    err = file_record_first(&r->component, head);
    if (err == ENGINE_OK) return answer_record(r, head, out_data_offset);
    if (err != ENGINE_ERR_END_OF_ITEMS) return err;
    give_back(*scratch);
    r->relevant_index += 1;
  }
}

}  // namespace

EngineError dp_first_component(DpReader* r, FileRecordHead* head, uint32_t* out_data_offset) {
  r->relevant_index = 0;
  // Gives walk_scratch a valid position even when no component is relevant and none is loaded.
  r->walk_scratch = QDPIGlobalResources::mal.curr_start;
  return walk_to_component(r, head, out_data_offset, &r->walk_scratch);
}

EngineError dp_next_component(DpReader* r, FileRecordHead* head, uint32_t* out_data_offset) {
  EngineError err = file_record_next(&r->component, head);
  if (err == ENGINE_OK) return answer_record(r, head, out_data_offset);
  if (err != ENGINE_ERR_END_OF_ITEMS) return err;
  // Crossing into the next component drops the old records, along with blocks the caller has since
  // taken at the low end. Heads read from the old component must not be copied from any more.
  give_back(r->walk_scratch);
  r->relevant_index += 1;
  return walk_to_component(r, head, out_data_offset, &r->walk_scratch);
}

// A component at 0x1000 with data start 0x200 and record offset 0x30 gives 0x1230. A sum beyond 32
// bits is refused, not wrapped.
EngineError dp_record_data_offset(const DpReader* r, const FileRecordHead* head, uint32_t* out_offset) {
  uint64_t at = uint64_t{r->component.words[CDH_DATA_START]} + r->component.component_offset +
                head->words[FR_DATA_OFFSET];
  if (at > 0xFFFFFFFFu) return ENGINE_ERR_CORRUPT_DATA;
  *out_offset = static_cast<uint32_t>(at);
  return ENGINE_OK;
}

// Sums the counts in the component headers, without decoding records. DP_ACTION_ALL includes
// action 4, which the record walk does not count.
EngineError dp_count_actions(DpReader* r, uint32_t action, uint32_t* out_count) {
  *out_count = 0;
  if (action > 4 && action != DP_ACTION_ALL) {
    VN_ERROR(ENGINE_ERR_DELTA_ACTION, "Invalid delta action. Received action 0x%x, although maximal is 0x%x\n",
             action, 4u);
    return ENGINE_ERR_DELTA_ACTION;
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < r->relevant_count; ++i) {
    uint32_t offset = 0;
    EngineError err = dp_get_component(r, i, &r->component, &offset, nullptr, false);
    if (err != ENGINE_OK) return err;
    const uint32_t* counts = r->component.words + CDH_ACTION_COUNTS;
    if (action == DP_ACTION_ALL) {
      for (uint32_t a = 0; a < 5; ++a) sum += counts[a];
    } else {
      sum += counts[action];
    }
  }
  // Saturated: a sum beyond 32 bits cannot be allocated for anyway.
  *out_count = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
  return ENGINE_OK;
}

EngineError dp_mark_partitions(DpReader* r, uint8_t* flags, uint32_t count, const PartitionHandlerRecord* records) {
  RegionAllocator& mal = QDPIGlobalResources::mal;
  // Allocated before the components' records, so releasing a payload leaves this block in place.
  uint32_t scratch = region_allocate(&mal, count);
  if (scratch == 0) {
    VN_ERROR(ENGINE_ERR_NO_MEMORY,
             "Cannot allocate RAM for relevant partition information. Requested 0x%x bytes.\n", count);
    return ENGINE_ERR_NO_MEMORY;
  }
  mem_set(flags, 0, count);
  uint8_t* named = eng_ptr<uint8_t>(scratch);
  uint32_t flagged = 0;
  for (uint32_t i = 0; i < r->relevant_count && flagged < count; ++i) {
    uint32_t offset = 0, payload = 0;
    EngineError err = dp_get_component(r, i, &r->component, &offset, &payload, false);
    if (err != ENGINE_OK) return err;
    // component_flag_partitions clears its array, so results go to `named` and are merged into
    // `flags` afterwards.
    err = component_flag_partitions(&r->component, named, count, records);
    if (err != ENGINE_OK) return err;
    give_back(payload);
    for (uint32_t p = 0; p < count; ++p) {
      // Counts a partition once, however many components name it, so that the loop stops when all
      // are flagged.
      if (named[p] && !flags[p]) {
        flags[p] = 1;
        ++flagged;
      }
    }
  }
  give_back(scratch);
  return ENGINE_OK;
}

namespace {

// Sets the device index of the partition that `head` belongs to when its
// device name `units` long (copied by `copy`) names a caller entry.
EngineError map_device_name(const FileRecordHead* head, uint32_t units,
                            EngineError (*copy)(const FileRecordHead*, uint16_t*),
                            const UpdatePartitionEntry* partitions, PartitionHandlerRecord* records, uint32_t count) {
  if (units == 0) return ENGINE_OK;
  RegionAllocator& mal = QDPIGlobalResources::mal;
  uint32_t buffer = region_allocate(&mal, 2 * units);
  if (buffer == 0) return ENGINE_ERR_NO_MEMORY;
  uint16_t* name = eng_ptr<uint16_t>(buffer);
  EngineError err = copy(head, name);
  if (err != ENGINE_OK) return err;
  for (uint32_t j = 0; j < count; ++j) {
    // A name that no caller entry carries is not an error; the loop just ends without a mapping.
    if (!partitions[j].name || wstr_cmp(partitions[j].name, name) != 0) continue;
    uint32_t index = 0;
    // Two lookups meet here: j is the caller entry with the device name, index the partition the
    // record belongs to.
    err = partition_index_by_name(head, records, count, &index);
    if (err != ENGINE_OK) return err;
    PartitionHandlerRecord& rec = records[index];
    if (rec.entry.name2 == nullptr) {
      uint32_t n = wstr_len(partitions[j].name) + 1;
      // Taken from the high end, because give_back(buffer) would free a low-end block allocated
      // after buffer. A name of 4 units needs 5 with its terminator, so 10 bytes.
      uint32_t copy_at = region_allocate_from_end(&mal, 2 * n);
      if (copy_at == 0) return ENGINE_ERR_NO_MEMORY;
      wstr_cpy(eng_ptr<uint16_t>(copy_at), partitions[j].name);
      rec.entry.name2 = eng_ptr<uint16_t>(copy_at);
    }
    rec.device_index = static_cast<int32_t>(j);
    break;
  }
  give_back(buffer);
  return ENGINE_OK;
}

bool all_mapped(const PartitionHandlerRecord* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (records[i].device_index < 0) return false;
  return true;
}

}  // namespace

// Reads records until each partition has a device index or the records run out. A partition that
// no record maps keeps -1, and the result is still ENGINE_OK.
EngineError dp_map_partitions(DpReader* r, const UpdatePartitionEntry* partitions, PartitionHandlerRecord* records,
                              uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    records[i].index = i;
    records[i].device_index = -1;
    records[i].entry.name = partitions[i].name;
    records[i].entry.name2 = nullptr;
  }
  FileRecordHead head{};
  uint32_t data = 0;
  EngineError err = dp_first_component(r, &head, &data);
  while (err == ENGINE_OK && !all_mapped(records, count)) {
    err = map_device_name(&head, head.words[FR_DEV_NAME1_LEN], file_record_copy_dev_name1, partitions, records,
                          count);
    if (err == ENGINE_OK)
      err = map_device_name(&head, head.words[FR_DEV_NAME2_LEN], file_record_copy_dev_name2, partitions, records,
                            count);
    if (err != ENGINE_OK) return err;
    err = dp_next_component(r, &head, &data);
  }
  return err == ENGINE_ERR_END_OF_ITEMS ? ENGINE_OK : err;
}

EngineError dp_check_versions(DpReader* r, uint32_t) {
  RegionAllocator& mal = QDPIGlobalResources::mal;
  uint32_t scratch = region_allocate(&mal, 88);
  if (scratch == 0) return ENGINE_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < r->relevant_count; ++i) {
    uint32_t offset = 0;
    // On a refusal, relevant_index tells which component had the wrong version.
    r->relevant_index = i;
    EngineError err = dp_get_component(r, i, &r->component, &offset, nullptr, false);
    if (err != ENGINE_OK) return err;
    uint32_t version = r->component.words[CDH_VERSION];
    if (version != COMPONENT_VERSION) {
      VN_ERROR(ENGINE_ERR_COMPONENT_VERSION, "Mismatch between component delta of version %d and KRI of version %d\n",
               version, COMPONENT_VERSION);
      return ENGINE_ERR_COMPONENT_VERSION;
    }
  }
  give_back(scratch);
  return ENGINE_OK;
}

// The block offsets count from the component's first byte. block1 and block2 need room for four
// words each.
EngineError dp_read_component_blocks(const ComponentHeaderRecord* rec, uint32_t* block1, uint32_t* block2) {
  const uint32_t offsets[2] = {rec->words[CDH_BLOCK1_OFFSET], rec->words[CDH_BLOCK2_OFFSET]};
  uint32_t* out[2] = {block1, block2};
  for (int b = 0; b < 2; ++b) {
    uint64_t at = uint64_t{rec->component_offset} + offsets[b];
    if (at + 16 > 0xFFFFFFFFu) return ENGINE_ERR_CORRUPT_DATA;
    uint8_t raw[16];
    EngineError err = delta_fetch(nullptr, raw, static_cast<uint32_t>(at), sizeof raw);
    if (err != ENGINE_OK) return err;
    for (int i = 0; i < 4; ++i) out[b][i] = get_le32(raw + 4 * i);
  }
  return ENGINE_OK;
}

EngineError dp_wants_recreation_partition(DpReader* r, uint32_t* out_flag) {
  *out_flag = 0;
  for (uint32_t i = 0; i < r->relevant_count; ++i) {
    uint32_t offset = 0;
    EngineError err = dp_get_component(r, i, &r->component, &offset, nullptr, false);
    if (err != ENGINE_OK) return err;
    uint32_t b1[4], b2[4];
    err = dp_read_component_blocks(&r->component, b1, b2);
    if (err != ENGINE_OK) return err;
    // One component with bit 0 set is enough: a word of 5 answers 1, a word of 4 goes on to the
    // next component.
    if (b1[2] & 1u) {
      *out_flag = 1;
      return ENGINE_OK;
    }
  }
  return ENGINE_OK;
}

EngineError dp_count_partition_records(DpReader* r, uint32_t* counts, uint32_t count,
                                       const PartitionHandlerRecord* records) {
  mem_set(counts, 0, count * sizeof(uint32_t));
  for (uint32_t i = 0; i < r->relevant_count; ++i) {
    uint32_t offset = 0, payload = 0;
    EngineError err = dp_get_component(r, i, &r->component, &offset, &payload, false);
    if (err != ENGINE_OK) return err;
    FileRecordHead head{};
    err = file_record_first(&r->component, &head);
    while (err == ENGINE_OK) {
      // Additions are left out, so counts[p] is the number of other records that name partition p.
      if (head.words[FR_ACTION] != RECORD_ACTION_ADD) {
        uint32_t index = 0;
        EngineError found = partition_index_by_name(&head, records, count, &index);
        if (found != ENGINE_OK) return found;
        counts[index] += 1;
      }
      err = file_record_next(&r->component, &head);
    }
    if (err != ENGINE_ERR_END_OF_ITEMS) return err;
    give_back(payload);
  }
  return ENGINE_OK;
}

namespace {
// Clamps instead of wrapping: 0x10000 * 0x10000 becomes 0xFFFFFFFF, where 32-bit arithmetic would
// give 0 and look like no need at all.
uint32_t saturate(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
}  // namespace

// Takes two independent maxima, which may come from different components: word 7 of 10 and 20 with
// products of 50 and 30 answer 20 and 50.
EngineError dp_max_component_needs(DpReader* r, uint32_t* out_a, uint32_t* out_b) {
  *out_a = *out_b = 0;
  for (uint32_t i = 0; i < r->relevant_count; ++i) {
    uint32_t offset = 0;
    EngineError err = dp_get_component(r, i, &r->component, &offset, nullptr, false);
    if (err != ENGINE_OK) return err;
    const uint32_t* w = r->component.words;
    if (w[7] > *out_a) *out_a = w[7];
    uint32_t product = saturate(uint64_t{w[8]} * w[10]);
    if (product > *out_b) *out_b = product;
  }
  return ENGINE_OK;
}

EngineError dp_max_component_size(DpReader* r, uint32_t* out_max) {
  *out_max = 0;
  for (uint32_t i = 0; i < r->relevant_count; ++i) {
    uint32_t offset = 0;
    if (dp_get_component(r, i, &r->component, &offset, nullptr, false) != ENGINE_OK) return 1;
    if (r->component.words[19] > *out_max) *out_max = r->component.words[19];
  }
  return ENGINE_OK;
}

// Sizes the list from the header counts, then takes each component in turn: decode its records,
// store the offsets of its updates, decompress its data.
EngineError dp_collect_offsets(DpReader* r, uint32_t* out_data, uint32_t* out_list) {
  uint32_t count = 0;
  EngineError err = dp_count_actions(r, RECORD_ACTION_UPDATE, &count);
  if (err != ENGINE_OK) return err;
  // Keeps 4 * count within 32 bits: 0x3FFFFFFF * 4 is 0xFFFFFFFC.
  if (count > 0x3FFFFFFFu) return ENGINE_ERR_NO_MEMORY;
  // Taken from the high end, so the list stays clear of the records and data that grow from the
  // low end.
  uint32_t list = region_allocate_from_end(&QDPIGlobalResources::mal, 4 * count);
  if (list == 0 && count) return ENGINE_ERR_NO_MEMORY;
  *out_list = list;
  *out_data = 0;
  uint32_t* offsets = eng_ptr<uint32_t>(list);
  uint32_t stored = 0;
  uint64_t decoded_before = 0;
  for (uint32_t i = 0; i < r->relevant_count; ++i) {
    uint32_t offset = 0, payload = 0;
    err = dp_get_component(r, i, &r->component, &offset, &payload, false);
    if (err != ENGINE_OK) return err;
    FileRecordHead head{};
    for (err = file_record_first(&r->component, &head); err == ENGINE_OK;
         err = file_record_next(&r->component, &head)) {
      if (head.words[FR_ACTION] != RECORD_ACTION_UPDATE) continue;
      if (stored >= count) return ENGINE_ERR_CORRUPT_DATA;  // more records than counted
      // Offsets are shifted by the data size of the components before: with 1000 bytes decoded so
      // far, 40 is stored as 1040.
      offsets[stored++] = saturate(uint64_t{head.words[FR_DATA_OFFSET]} + decoded_before);
    }
    if (err != ENGINE_ERR_END_OF_ITEMS) return err;
    // This component's data decoded behind the previous ones.
    uint32_t address = 0, size = 0;
    err = component_decompress(&r->component, &address, &size);
    if (err != ENGINE_OK) return err;
    if (i == 0) *out_data = address;
    decoded_before += size;
    // component_decompress leaves its output unclaimed; moving the start behind it keeps the next
    // component's records from overwriting it.
    if (address) region_release_start(&QDPIGlobalResources::mal, address + size);
  }
  return ENGINE_OK;
}
