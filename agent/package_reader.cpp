/*
 * Loads the update package from "cache" into RAM and maps its parts. radio_update_load reads the
 * header alone to learn the image size, reads the whole image again from its start into one
 * allocation, has the table checked, then fills PackageInfo with pointers into that image. The
 * parsing functions answer 0 on failure, the partition functions -1. After a failed load
 * PackageInfo may be partly filled, so its contents count only when the size returned is not 0.
 */
#include "agent/package_reader.h"

#include "board/nand/raw_partition.h"
#include "board/platform/bump_alloc.h"
#include "board/platform/mem_ops.h"

namespace {

constexpr char kMagic[] = "MSM-RADIO-UPDATE";
constexpr uint32_t kHeaderVersion = 0x00010000;
constexpr uint32_t kTableVersion = 0x00020000;
constexpr uint32_t kMaxEntries = 7;
constexpr uint32_t kTableHead = 20;   // length, 1, 7, version, count
constexpr uint32_t kTableTail = 12;   // pre, version XML and post sizes
constexpr uint32_t kMaxDelta = 0x9600000;
constexpr uint32_t kMaxExternalDelta = 0xC800000;

// Two entries give 20 + 32 + 12 = 64 bytes.
constexpr uint64_t table_length(uint32_t count) { return kTableHead + uint64_t{RADIO_UPDATE_ENTRY_BYTES} * count + kTableTail; }

// In layout 1 the external component's bytes are not in the area: its delta_size moves no offset
// and its delta pointer stays null.
bool skips_bytes(uint32_t type, bool layout1) { return type == IT_EXTERNAL && layout1; }

}  // namespace

int32_t package_read_cache(void* buffer, uint32_t n) {
  const RawPartition* cache = raw_partition_find("cache");
  if (!cache) return -1;
  // Image sizes are positive as signed values, so n fits the count.
  if (n > 0x7FFFFFFFu) return -1;
  // A short read counts as a failure, since the byte count must equal n.
  return nand_read_partition(cache, buffer, n) == static_cast<int32_t>(n) ? 0 : -1;
}

int32_t package_erase() {
  const RawPartition* cache = raw_partition_find("cache");
  if (!cache) return -1;
  return nand_erase_partition(cache) == 0 ? 0 : -1;
}

uint32_t radio_update_read_header(RadioUpdateHeader* header, PackageReadFn read) {
  uint8_t raw[RADIO_UPDATE_HEADER_BYTES];
  if (read(raw, sizeof raw) != 0) return 0;
  mem_copy(header->magic, raw, sizeof header->magic);
  header->version = get_le32(raw + 16);
  header->image_size = get_le32(raw + 20);
  header->flag = get_le32(raw + 24);
  header->area_size = get_le32(raw + 28);
  header->layout = get_le32(raw + 32);
  // Compared as a NUL-terminated text: the magic's NUL is byte 16.
  if (mem_compare(raw, kMagic, 16) != 0 || raw[16] != 0) return 0;
  // The version's low byte is byte 16, so the NUL test above and this version value agree.
  if (header->version != kHeaderVersion || header->flag > 1) return 0;
  // The size is also the success value, so 0 is refused, as is 0x80000000 and above, which
  // package_read_cache could not read.
  if (static_cast<int32_t>(header->image_size) <= 0) return 0;
  return header->image_size;
}

// Answers the bytes from the table's start to the end of the last XML part, without the signature.
// In layout 0, one entry with a 1000-byte delta and XML sizes 10, 20 and 30 give 48 + 1000 + 60 =
// 1108.
uint32_t radio_update_check_table(const uint8_t* table, uint32_t available, bool layout1) {
  if (available < kTableHead) return 0;
  const uint32_t length = get_le32(table);
  const uint32_t count = get_le32(table + 16);
  if (get_le32(table + 4) != 1 || get_le32(table + 8) != 7 || get_le32(table + 12) != kTableVersion) return 0;
  if (count > kMaxEntries) return 0;
  // The length is checked before any entry is read, so every field read
  // below lies inside the table and the table inside `available`.
  if (length != table_length(count) || length > available) return 0;

  // Summed in 64 bits because the XML sizes are unbounded 32-bit values and could wrap a 32-bit
  // total past the caller's area check.
  uint64_t total = length;
  uint32_t seen = 0;
  uint32_t image_entries = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const RadioUpdateEntry e = radio_update_entry(table + kTableHead + i * RADIO_UPDATE_ENTRY_BYTES);
    if (e.image_type > IT_EXTERNAL) return 0;
    if (e.image_type == IT_EXTERNAL) {
      if (e.delta_size > kMaxExternalDelta || e.target_size != 0 || e.last != 0) return 0;
    } else {
      if (e.delta_size > kMaxDelta) return 0;
      ++image_entries;
    }
    // One bit per type refuses duplicates, as PackageInfo has a single slot for each type. The
    // shift is in range because types above 6 were refused already.
    if (seen & (1u << e.image_type)) return 0;
    seen |= 1u << e.image_type;
    if (!skips_bytes(e.image_type, layout1)) total += e.delta_size;
  }

  const uint8_t* tail = table + kTableHead + count * RADIO_UPDATE_ENTRY_BYTES;
  const uint32_t pre_xml = get_le32(tail);
  const uint32_t version_xml = get_le32(tail + 4);
  const uint32_t post_xml = get_le32(tail + 8);
  if (version_xml == 0) return 0;
  if (layout1) {
    total += version_xml;
  } else {
    // In layout 0 an empty post XML is accepted only when no entry is an image component.
    if (post_xml == 0 && image_entries != 0) return 0;
    total += uint64_t{pre_xml} + version_xml + post_xml;
  }
  return total > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(total);
}

uint32_t radio_update_load(RadioUpdateHeader* header, PackageInfo* info, const uint8_t** out,
                           PackageReadFn read) {
  // A caller whose pointer already holds an image is refused before anything is read.
  if (out && *out) return 0;
  const uint32_t size = radio_update_read_header(header, read);
  if (size == 0) return 0;
  *info = PackageInfo{};

  auto* image = static_cast<uint8_t*>(bump_alloc_high(size));
  if (!image) return 0;
  // Set before the read, so the caller keeps the buffer's address even when a later check fails.
  if (out) *out = image;
  if (read(image, size) != 0) return 0;

  // The area (table to signature) lies inside the image, and the start word
  // behind the area, so neither overlaps the other.
  const uint32_t area_size = header->area_size;
  // A 1000-byte image leaves at most 960 bytes for the area.
  if (uint64_t{RADIO_UPDATE_HEADER_BYTES} + area_size + 4 > size) return 0;

  const bool layout1 = header->layout != 0;
  const uint8_t* table = image + RADIO_UPDATE_HEADER_BYTES;
  info->table = table;
  const uint32_t total = radio_update_check_table(table, area_size, layout1);
  if (total == 0 || total > area_size) return 0;
  info->area_size = area_size;

  // The table check bounded every size below: the cursor never passes total.
  const uint32_t length = get_le32(table);
  const uint32_t count = get_le32(table + 16);
  const uint8_t* data = table + length;
  uint64_t cursor = 0;
  bool image_entries = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = table + kTableHead + i * RADIO_UPDATE_ENTRY_BYTES;
    const RadioUpdateEntry e = radio_update_entry(entry);
    if (e.image_type > IT_EXTERNAL || info->component[e.image_type]) return 0;
    info->component[e.image_type] = entry;
    if (e.image_type != IT_EXTERNAL) image_entries = true;
    if (!skips_bytes(e.image_type, layout1)) {
      // An entry with delta_size 0 still gets a non-null pointer, equal to where the next part
      // starts; test the size as well.
      info->delta[e.image_type] = data + cursor;
      cursor += e.delta_size;
    }
  }

  const uint8_t* tail = table + kTableHead + count * RADIO_UPDATE_ENTRY_BYTES;
  // Stored in both layouts, while pre_xml stays null in layout 1, so the size alone does not show
  // that the part exists.
  info->pre_xml_size = get_le32(tail);
  info->version_xml_size = get_le32(tail + 4);
  uint64_t end;
  if (!layout1) {
    info->pre_xml = data + cursor;
    info->version_xml = info->pre_xml + info->pre_xml_size;
    info->post_xml = info->version_xml + info->version_xml_size;
    info->post_xml_size = get_le32(tail + 8);
    end = cursor + info->pre_xml_size + info->version_xml_size + info->post_xml_size;
  } else {
    info->version_xml = data + cursor;
    end = cursor + info->version_xml_size;
  }

  // Whatever the parts leave of the area is the signature. With a 48-byte table, an area of 1364
  // and parts ending at 1060, space is 1316 and the signature 256 bytes. The subtraction cannot
  // wrap because the table check held length within area_size.
  const uint64_t space = area_size - length;
  if (end > space) return 0;
  if (end < space) {
    const auto signature_size = static_cast<uint32_t>(space - end);
    if (!layout1) {
      info->signature = data + end;
      info->signature_size = signature_size;
    } else {
      info->post_xml = data + end;
      info->post_xml_size = signature_size;
    }
  } else if (!layout1 || image_entries) {
    return 0;  // only a layout-1 package of external components has no signature
  }

  // Taken from the image's last four bytes, which need not follow the area directly.
  info->start_word = get_le32(image + size - 4);
  return size;
}

// Passes no out pointer, so the image is reachable afterwards only through the pointers in info.
uint32_t package_parse(PackageInfo* info, RadioUpdateHeader* header) {
  return radio_update_load(header, info, nullptr, package_read_cache);
}
