/*
 * Turns one component of a deployment package into file records that can be walked and copied
 * from. component_read_header comes first: it loads the header words, checks the CRC-32 on
 * request, and decodes the records into the low end of the installer's allocator.
 * file_record_first and file_record_next then move through that payload and bound a record before
 * handing out its head, from which the copy functions work out where a part lies. Scratch comes
 * from the same low end, so a release also drops whatever was allocated behind it.
 */
#include "engine/installer/component_delta.h"

#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "engine/image/calc_sig.h"
#include "board/platform/le_bytes.h"
#include "engine/image/wdxg.h"
#include "engine/installer/lzma_decoder.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/wstr.h"

namespace {

constexpr uint32_t kSigPiece = 0x10000;
constexpr uint32_t kInputPiece = 8192;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. The 64-bit type lets 0xFFFFFFFF become
// 0x100000000 instead of wrapping to 0.
uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// Compressed input of one coded range, read through delta_fetch.
struct RangeInput {
  uint32_t offset;  // next compressed byte in the package
  uint32_t left;    // compressed bytes not yet handed over
  uint8_t* buffer;  // kInputPiece bytes
};

// Callback through which the LZMA decoder pulls its input. A size of 0 marks the end of the range.
// The same buffer is refilled on each call, so a piece is valid until the next call.
EngineError range_input(void* p, const uint8_t** buffer, uint32_t* size) {
  RangeInput* in = static_cast<RangeInput*>(p);
  uint32_t n = in->left < kInputPiece ? in->left : kInputPiece;
  *buffer = in->buffer;
  *size = n;
  if (n == 0) return ENGINE_OK;
  EngineError err = delta_fetch(nullptr, in->buffer, in->offset, n);
  if (err != ENGINE_OK) return err;
  in->offset += n;
  in->left -= n;
  return ENGINE_OK;
}

// Decodes the LZMA-alone range [offset, offset + length) whole into a block
// from mal_state's low end, which stays allocated; the decoder's own blocks
// behind it are given back.
EngineError decode_whole(uint32_t offset, uint32_t length, uint32_t* out_data, uint32_t* out_size) {
  *out_data = mal_allocate(0);
  *out_size = 0;
  if (length < LZMA_ALONE_HEADER_SIZE) return ENGINE_ERR_CORRUPT_DATA;
  uint8_t header[LZMA_ALONE_HEADER_SIZE];
  EngineError err = delta_fetch(nullptr, header, offset, sizeof header);
  if (err != ENGINE_OK) return err;
  LzmaAloneHeader h{};
  err = lzma_alone_parse_header(header, &h);
  // An empty stream counts as success, with size 0 and the current low end as its address.
  if (err == LZMA_ALONE_EMPTY) return ENGINE_OK;
  if (err != ENGINE_OK) return err;
  // The output is allocated before the decoder's blocks, so that it ends up lowest and everything
  // behind it can be dropped in one step.
  uint32_t data = mal_allocate(h.total_size);
  if (data == 0) {
    VN_Trace(wdxG.handle, "Vandrel: Not enough RAM for decompressZ\n");
    return ENGINE_ERR_NO_MEMORY;
  }
  uint32_t behind = mal_allocate(0);
  RangeInput in{offset + LZMA_ALONE_HEADER_SIZE, length - LZMA_ALONE_HEADER_SIZE, nullptr};
  uint32_t input_buffer = mal_allocate(kInputPiece);
  LzmaDecoder* decoder = input_buffer ? lzma_decoder_create() : nullptr;
  if (decoder == nullptr) {
    VN_Trace(wdxG.handle, "Vandrel: Not enough RAM for initLzma\n");
    return ENGINE_ERR_NO_MEMORY;
  }
  in.buffer = eng_ptr<uint8_t>(input_buffer);
  err = lzma_decoder_init(decoder, &h, range_input, &in);
  if (err != ENGINE_OK) return err;
  uint32_t produced = 0;
  err = lzma_decoder_decode(decoder, eng_ptr<uint8_t>(data), h.total_size, &produced);
  if (err != ENGINE_OK) return err;
  mal_set_free_start(behind);
  *out_data = data;
  *out_size = h.total_size;
  return ENGINE_OK;
}

// Sets up mal_state over the installer's free gap for a decode.
void decode_setup() {
  // image_fail keeps the earliest failure, so one left from a previous step would hide a failure
  // of this decode.
  wdxG.error = ENGINE_OK;
  // mal_state covers the gap between the installer's two ends, but the installer's own start does
  // not move. Decoded data is therefore unclaimed until a caller moves that start behind it.
  mal_create(QDPIGlobalResources::mal.curr_start,
             QDPIGlobalResources::mal.curr_finish - QDPIGlobalResources::mal.curr_start);
}

bool range_inside(uint64_t from, uint64_t to, uint64_t limit) { return from <= to && to <= limit; }

// Computes the CRC-32 in pieces, passing the running value into calc_sig. The caller must have
// checked that offset plus size fits in 32 bits, since `end` is a 32-bit sum.
EngineError component_sig(const ComponentHeaderRecord* rec, uint32_t* out) {
  RegionAllocator& r = QDPIGlobalResources::mal;
  uint32_t buffer = region_allocate(&r, kSigPiece);
  if (buffer == 0) {
    VN_ERROR(ENGINE_ERR_NO_MEMORY, "Cannot allocate temporary RAM for signature computation - size: 0x%x\n",
             kSigPiece);
    return ENGINE_ERR_NO_MEMORY;
  }
  uint32_t sig = 0;
  // Starts behind the stored signature, which cannot cover itself. A component of 150000 bytes is
  // read as 65536, 65536 and 18924 bytes.
  uint32_t pos = rec->component_offset + 4;
  const uint32_t end = rec->component_offset + rec->words[CDH_SIZE];
  while (pos < end) {
    uint32_t n = end - pos < kSigPiece ? end - pos : kSigPiece;
    EngineError err = delta_fetch(nullptr, eng_ptr<uint8_t>(buffer), pos, n);
    if (err != ENGINE_OK) return err;
    sig = calc_sig(sig, eng_ptr<uint8_t>(buffer), n);
    pos += n;
  }
  region_release_start(&r, buffer);
  *out = sig;
  return ENGINE_OK;
}

// Layout offsets of a record's parts from its first byte.
struct PartOffsets {
  uint64_t attr1, attr2, paths, names, blob_x, blob_y, end;
};

// Adds up the part lengths in storage order, padding each group to 4 bytes; strings inside a group
// follow one another without padding. With attr1 of 5 bytes, no attr2 and paths of 3 and 4 units:
// attr1 at 100, attr2 and paths at 108, names at 108 + 16 = 124.
PartOffsets part_offsets(const uint32_t* w) {
  PartOffsets p{};
  p.attr1 = FILE_RECORD_HEAD_SIZE;
  p.attr2 = p.attr1 + pad4(w[FR_ATTR1_SIZE]);
  p.paths = p.attr2 + pad4(w[FR_ATTR2_SIZE]);
  p.names = p.paths + pad4(2 * (uint64_t{w[FR_OLD_PATH_LEN]} + w[FR_NEW_PATH_LEN]));
  // The names are stored as old partition, new partition, device 1, device 2, which differs from
  // the order of their length words.
  p.blob_x = p.names + pad4(2 * (uint64_t{w[FR_OLD_PART_LEN]} + w[FR_NEW_PART_LEN] + w[FR_DEV_NAME1_LEN] +
                                  w[FR_DEV_NAME2_LEN]));
  p.blob_y = p.blob_x + pad4(w[FR_BLOB_X_SIZE]);
  p.end = p.blob_y + pad4(w[FR_BLOB_Y_SIZE]);
  return p;
}

const uint8_t* record_bytes(const FileRecordHead* head, uint64_t offset) {
  return eng_ptr<uint8_t>(head->record) + offset;
}

// Copies little-endian units and then checks the last one. An empty string succeeds without
// touching dst, so callers must look at the length before they use it. On failure the units have
// still been copied.
EngineError copy_units(const uint8_t* src, uint32_t units, uint16_t* dst, bool cut_unterminated) {
  if (units == 0) return ENGINE_OK;
  for (uint32_t i = 0; i < units; ++i) dst[i] = get_le16(src + 2 * i);
  if (dst[units - 1] != 0) {
    if (cut_unterminated) dst[units - 1] = 0;
    return ENGINE_ERR_CORRUPT_DATA;
  }
  return ENGINE_OK;
}

// Writes whole words, so dst needs the size rounded up to 4: 5 bytes fill two words. The extra
// source bytes are the part's padding.
void copy_words(const uint8_t* src, uint32_t bytes, uint32_t* dst) {
  for (uint32_t i = 0; i < (bytes + 3) / 4; ++i) dst[i] = get_le32(src + 4 * i);
}

EngineError file_record_read(ComponentHeaderRecord* rec, FileRecordHead* head) {
  // The record's head and every part must lie inside the decoded payload:
  // their lengths come from the package.
  uint64_t pos = rec->record_position;
  // The head is bounded first, because the lengths that bound the rest are read from it.
  if (pos + FILE_RECORD_HEAD_SIZE > rec->payload_size) return ENGINE_ERR_CORRUPT_DATA;
  const uint8_t* p = eng_ptr<uint8_t>(rec->payload) + pos;
  for (uint32_t i = 0; i < FR_WORDS; ++i) head->words[i] = get_le32(p + 4 * i);
  // The copy functions read through this address, so a head is usable while the payload stays
  // allocated.
  head->record = rec->payload + rec->record_position;
  uint64_t length = part_offsets(head->words).end;
  if (pos + length > rec->payload_size) return ENGINE_ERR_CORRUPT_DATA;
  rec->record_position = static_cast<uint32_t>(pos + length);
  return ENGINE_OK;
}

}  // namespace

// Verification runs before decoding, so a component with a wrong signature is refused before the
// decoder sees it. Without out_payload the payload stays empty and just the header words are
// usable; a walk over a nonzero record count then fails with corrupt data.
EngineError component_read_header(ComponentHeaderRecord* rec, uint32_t offset, uint32_t* out_payload, bool verify) {
  rec->component_offset = offset;
  rec->payload = 0;
  rec->payload_size = 0;
  rec->record_index = 0;
  rec->record_position = 0;
  uint8_t raw[COMPONENT_HEADER_SIZE];
  EngineError err = delta_fetch(nullptr, raw, offset, sizeof raw);
  if (err != ENGINE_OK) return err;
  for (uint32_t i = 0; i < CDH_WORDS; ++i) rec->words[i] = get_le32(raw + 4 * i);
  const uint32_t* w = rec->words;
  uint64_t count = uint64_t{w[CDH_ACTION_COUNTS]} + w[CDH_ACTION_COUNTS + 1] + w[CDH_ACTION_COUNTS + 2] +
                   w[CDH_ACTION_COUNTS + 3];
  // Saturates, since a wrapped sum would end the walk early: counts adding up to 0x100000001 would
  // visit one record. Saturated, the walk is left to the payload bound to stop it.
  rec->record_count = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count);

  // The component must hold its own header and lie within 32-bit offsets;
  // the coded ranges must lie inside it in their order.
  const uint64_t size = w[CDH_SIZE];
  if (size < COMPONENT_HEADER_SIZE || offset + size > 0xFFFFFFFFu) return ENGINE_ERR_CORRUPT_DATA;

  if (verify) {
    uint32_t sig = 0;
    err = component_sig(rec, &sig);
    if (err != ENGINE_OK) return err;
    if (sig != w[CDH_SIG]) {
      VN_ERROR(ENGINE_ERR_CORRUPT_DATA, "Unexpected component delta signature. Found 0x%08x expected 0x%08x\n",
               w[CDH_SIG], sig);
      return ENGINE_ERR_CORRUPT_DATA;
    }
  }
  if (out_payload == nullptr) return ENGINE_OK;

  if (!range_inside(COMPONENT_RECORDS_START, w[CDH_RECORDS_END], size)) return ENGINE_ERR_CORRUPT_DATA;
  *out_payload = QDPIGlobalResources::mal.curr_start;
  decode_setup();
  uint32_t data = 0;
  uint32_t decoded = 0;
  err = decode_whole(offset + COMPONENT_RECORDS_START, w[CDH_RECORDS_END] - COMPONENT_RECORDS_START, &data,
                     &decoded);
  if (err != ENGINE_OK) return err;
  rec->payload = data;
  rec->payload_size = decoded;
  // The records stay allocated at the installer's low end.
  region_release_start(&QDPIGlobalResources::mal, mal_allocate(0));
  return ENGINE_OK;
}

// The output lies in unclaimed RAM: the next allocation at the installer's low end may overwrite
// it unless the caller first moves the start behind address plus size.
EngineError component_decompress(ComponentHeaderRecord* rec, uint32_t* out_address, uint32_t* out_size) {
  const uint32_t* w = rec->words;
  *out_address = 0;
  *out_size = 0;
  if (w[CDH_RECORDS_END] == w[CDH_DATA_START]) return ENGINE_OK;
  if (!range_inside(w[CDH_RECORDS_END], w[CDH_DATA_START], w[CDH_SIZE])) return ENGINE_ERR_CORRUPT_DATA;
  decode_setup();
  return decode_whole(rec->component_offset + w[CDH_RECORDS_END], w[CDH_DATA_START] - w[CDH_RECORDS_END],
                      out_address, out_size);
}

EngineError component_check_type(const ComponentHeaderRecord* rec, uint8_t* out_type) {
  uint32_t type = rec->words[CDH_TYPE];
  if (type == 100 || type == 101 || type == 102) {
    *out_type = static_cast<uint8_t>(type);
    return ENGINE_OK;
  }
  VN_ERROR(ENGINE_ERR_COMPONENT_TYPE, "Illegal component type in component delta. Type = 0x%x\n", type);
  return ENGINE_ERR_COMPONENT_TYPE;
}

// Rewinds, so a walk can be started again. A component without records ends here with head
// untouched.
EngineError file_record_first(ComponentHeaderRecord* rec, FileRecordHead* head) {
  rec->record_index = 0;
  rec->record_position = 0;
  if (rec->record_count == 0) return ENGINE_ERR_END_OF_ITEMS;
  return file_record_read(rec, head);
}

// Needs a prior file_record_first. The record count ends the walk, not the payload's end: with 3
// records, the third call answers the end.
EngineError file_record_next(ComponentHeaderRecord* rec, FileRecordHead* head) {
  rec->record_index += 1;
  if (rec->record_index >= rec->record_count) return ENGINE_ERR_END_OF_ITEMS;
  return file_record_read(rec, head);
}

uint32_t file_record_length(const FileRecordHead* head, bool* overflow) {
  uint64_t end = part_offsets(head->words).end;
  *overflow = end > 0xFFFFFFFFu;
  return static_cast<uint32_t>(end);
}

void file_record_copy_attr1(const FileRecordHead* h, uint32_t* dst) {
  copy_words(record_bytes(h, part_offsets(h->words).attr1), h->words[FR_ATTR1_SIZE], dst);
}

void file_record_copy_attr2(const FileRecordHead* h, uint32_t* dst) {
  copy_words(record_bytes(h, part_offsets(h->words).attr2), h->words[FR_ATTR2_SIZE], dst);
}

// Asks for the cut, so a nonempty path is terminated in dst even when the error is returned.
EngineError file_record_copy_old_path(const FileRecordHead* h, uint16_t* dst) {
  return copy_units(record_bytes(h, part_offsets(h->words).paths), h->words[FR_OLD_PATH_LEN], dst, true);
}

EngineError file_record_copy_new_path(const FileRecordHead* h, uint16_t* dst) {
  // The new path follows the old one directly: an old path of 3 units puts it 6 bytes further on.
  uint64_t at = part_offsets(h->words).paths + 2 * uint64_t{h->words[FR_OLD_PATH_LEN]};
  return copy_units(record_bytes(h, at), h->words[FR_NEW_PATH_LEN], dst, false);
}

EngineError file_record_copy_old_part(const FileRecordHead* h, uint16_t* dst) {
  return copy_units(record_bytes(h, part_offsets(h->words).names), h->words[FR_OLD_PART_LEN], dst, false);
}

EngineError file_record_copy_new_part(const FileRecordHead* h, uint16_t* dst) {
  uint64_t at = part_offsets(h->words).names + 2 * uint64_t{h->words[FR_OLD_PART_LEN]};
  return copy_units(record_bytes(h, at), h->words[FR_NEW_PART_LEN], dst, false);
}

EngineError file_record_copy_dev_name1(const FileRecordHead* h, uint16_t* dst) {
  const uint32_t* w = h->words;
  uint64_t at = part_offsets(w).names + 2 * (uint64_t{w[FR_OLD_PART_LEN]} + w[FR_NEW_PART_LEN]);
  return copy_units(record_bytes(h, at), w[FR_DEV_NAME1_LEN], dst, false);
}

EngineError file_record_copy_dev_name2(const FileRecordHead* h, uint16_t* dst) {
  const uint32_t* w = h->words;
  uint64_t at =
      part_offsets(w).names + 2 * (uint64_t{w[FR_OLD_PART_LEN]} + w[FR_NEW_PART_LEN] + w[FR_DEV_NAME1_LEN]);
  return copy_units(record_bytes(h, at), w[FR_DEV_NAME2_LEN], dst, false);
}

void file_record_copy_blob_x(const FileRecordHead* h, uint8_t* dst) {
  mem_copy(dst, record_bytes(h, part_offsets(h->words).blob_x), h->words[FR_BLOB_X_SIZE]);
}

void file_record_copy_blob_y(const FileRecordHead* h, uint8_t* dst) {
  mem_copy(dst, record_bytes(h, part_offsets(h->words).blob_y), h->words[FR_BLOB_Y_SIZE]);
}

EngineError partition_index_by_name(const FileRecordHead* head, const PartitionHandlerRecord* records,
                                    uint32_t count, uint32_t* out_index) {
  const bool removal = head->words[FR_ACTION] == RECORD_ACTION_REMOVE;
  const uint32_t units = removal ? head->words[FR_OLD_PART_LEN] : head->words[FR_NEW_PART_LEN];
  if (units == 0) {
    VN_ERROR(ENGINE_ERR_NO_SUCH_PARTITION, "Partition name exists in the delta but not on the device\n");
    return ENGINE_ERR_NO_SUCH_PARTITION;
  }
  RegionAllocator& r = QDPIGlobalResources::mal;
  uint32_t bytes = 2 * units;  // units lie inside the payload, so this cannot wrap
  uint32_t buffer = region_allocate(&r, bytes);
  if (buffer == 0) {
    VN_ERROR(ENGINE_ERR_NO_MEMORY, "Cannot allocate RAM for partition name - requested size is 0x%x\n", bytes);
    return ENGINE_ERR_NO_MEMORY;
  }
  uint16_t* name = eng_ptr<uint16_t>(buffer);
  EngineError err = removal ? file_record_copy_old_part(head, name) : file_record_copy_new_part(head, name);
  if (err != ENGINE_OK) return err;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t* candidate = records[i].entry.name;
    if (candidate && wstr_cmp(candidate, name) == 0) {
      region_release_start(&r, buffer);
      *out_index = i;
      return ENGINE_OK;
    }
  }
  region_release_start(&r, buffer);
  VN_ERROR(ENGINE_ERR_NO_SUCH_PARTITION, "Partition name exists in the delta but not on the device\n");
  return ENGINE_ERR_NO_SUCH_PARTITION;
}

// Walks the records until they end or every partition is flagged. The flags are cleared first, so
// results of earlier calls are not kept.
EngineError component_flag_partitions(ComponentHeaderRecord* rec, uint8_t* flags, uint32_t count,
                                      const PartitionHandlerRecord* records) {
  mem_set(flags, 0, count);
  uint32_t set = 0;
  FileRecordHead head{};
  EngineError err = file_record_first(rec, &head);
  while (err == ENGINE_OK && set < count) {
    uint32_t index = 0;
    EngineError found = partition_index_by_name(&head, records, count, &index);
    if (found != ENGINE_OK) return found;
    // Counts distinct partitions: several records for the same one raise `set` once, which keeps
    // the early stop right.
    if (!flags[index]) {
      flags[index] = 1;
      ++set;
    }
    if (set >= count) break;
    err = file_record_next(rec, &head);
  }
  return err == ENGINE_ERR_END_OF_ITEMS ? ENGINE_OK : err;
}
