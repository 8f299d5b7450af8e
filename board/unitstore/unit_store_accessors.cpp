// Accessors of the units the update agent uses.
#include "board/unitstore/boot_flags_record.h"
#include "board/unitstore/unit_store.h"
#include "board/platform/le_bytes.h"

namespace {
// The caller must supply this many bytes for each text; read_text gets no length to check against.
constexpr uint32_t kVersionBuffer = 64;

// A u32 unit read whole into its little-endian bytes; at most 4 bytes.
int32_t read_word(uint32_t id, uint32_t* word) {
  const uint32_t size = unit_store_size(id);
  if (size == 0 || size > 4) return 0;
  uint8_t b[4];
  // Seeds the bytes with the caller's value because a unit shorter than 4 bytes replaces only the
  // low ones: a 2-byte unit 34 12 read over 0xAABB0000 gives 0xAABB1234. The caller must therefore
  // initialise the word.
  put_le32(b, *word);
  if (!unit_store_read(id, b, size)) return 0;
  *word = get_le32(b);
  return 1;
}

int32_t read_text(uint32_t id, char* text) {
  const uint32_t size = unit_store_size(id);
  if (size == 0 || size > kVersionBuffer) return 0;
  if (!unit_store_read(id, text, size)) return 0;
  if (size < kVersionBuffer) {
    text[size] = '\0';
    return 1;
  }
  // A unit of exactly 64 bytes leaves no room to add a NUL, so it must already contain one.
  for (uint32_t i = 0; i < kVersionBuffer; i++)
    if (text[i] == '\0') return 1;
  text[kVersionBuffer - 1] = '\0';
  return 0;  // 64 bytes without their NUL
}
}  // namespace

int32_t unit_store_write_update_status(uint32_t word) {
  uint8_t b[4];
  put_le32(b, word);
  if (!unit_store_write(UNIT_UPDATE_STATUS, b, sizeof b)) return 0;
  // The commit covers the whole store, so it also flushes earlier buffered writes such as a
  // partition table.
  return unit_store_commit();
}

int32_t unit_store_read_update_status(uint32_t* word) { return read_word(UNIT_UPDATE_STATUS, word); }

int32_t unit_store_write_boot_flags(const BootFlagsRecord* record) {
  uint8_t b[16];
  put_le32(b, record->flags);
  put_le32(b + 4, record->word1);
  put_le32(b + 8, record->word2);
  put_le32(b + 12, record->word3);
  if (!unit_store_write(UNIT_BOOT_FLAGS, b, sizeof b)) return 0;
  return unit_store_commit();
}

int32_t unit_store_read_boot_flags(BootFlagsRecord* record) {
  const uint32_t size = unit_store_size(UNIT_BOOT_FLAGS);
  if (size == 0 || size > sizeof(BootFlagsRecord)) return 0;
  *record = BootFlagsRecord{0, 5, 3, 8};
  uint8_t b[16];
  // A shorter unit overwrites only its leading bytes; with 8 bytes, the last two words keep the 3
  // and 8 set above. If the read fails, the record is left holding these defaults.
  put_le32(b, record->flags);
  put_le32(b + 4, record->word1);
  put_le32(b + 8, record->word2);
  put_le32(b + 12, record->word3);
  if (!unit_store_read(UNIT_BOOT_FLAGS, b, size)) return 0;
  *record = BootFlagsRecord{get_le32(b), get_le32(b + 4), get_le32(b + 8), get_le32(b + 12)};
  return 1;
}

int32_t unit_store_read_versions(char* software, char* customization) {
  if (!read_text(UNIT_SW_VERSION, software)) return 0;
  return read_text(UNIT_QSD_VERSION, customization);
}

int32_t unit_store_read_update_cancel(uint32_t* word) { return read_word(UNIT_UPDATE_CANCEL, word); }

int32_t unit_store_read_partition_table(void* buffer, uint32_t length) {
  return unit_store_read(UNIT_PARTITION_TABLE, buffer, length);
}

// Only buffered: the caller must call unit_store_commit to get the table onto flash, unlike the
// status and boot flags writers.
int32_t unit_store_write_partition_table(const void* data, uint32_t length) {
  return unit_store_write(UNIT_PARTITION_TABLE, data, length);
}

uint32_t unit_store_partition_table_size() { return unit_store_size(UNIT_PARTITION_TABLE); }
