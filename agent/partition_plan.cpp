#include "agent/partition_plan.h"

#include "agent/agent_ram.h"
#include "agent/status_word.h"
#include "board/nand/raw_partition.h"
#include "board/platform/console_log.h"
#include "board/platform/bump_alloc.h"
#include "board/platform/mem_ops.h"
#include "board/unitstore/unit_store.h"

namespace {

constexpr uint32_t kPageBytes = 2048;
constexpr uint32_t kPlanBlockBytes = RAW_PAGES_PER_BLOCK * kPageBytes;  // 128 KiB throughout the plan
constexpr uint32_t kIdCache = 15;
constexpr uint32_t kIdVendor = 16;
constexpr uint32_t kIdImageBackup = 0xFFFFFFFF;
constexpr uint32_t kMigrationMaxBytes = 4096;
constexpr char kSrcMagic[] = "SRC-ELF-SIZE-LIS";

constexpr PartitionNameRecord kNames[] = {
    {"amss", 5, 1, 2048},         {"amss_fs", 6, 1, 2048},   {"fota0", 11, 1, 2048},
    {"fota1", 12, 1, 2048},       {"dsp1", 8, 1, 2048},      {"boot", 3, 1, 2048},
    {"system", 4, 0, 2048},       {"userdata", 9, 0, 2048},  {"cache", kIdCache, 0, 2048},
    {"image_backup", kIdImageBackup, 0, 2048},               {"amss_log", 13, 1, 2048},
    {"vendor", kIdVendor, 0, 2048}, {"ramdump", 0xC0DEDEAD, 1, 2048},
    {"", 0, 0, 0},
};

// The partitions a step reads whole into the image RAM buffer.
constexpr const char* kStepPartitions[] = {"amss", "amss_fs", "fota0", "fota1", "dsp1", "boot", "ramdump"};
// The bad-block test pass, in this order.
constexpr const char* kTestedPartitions[] = {"amss", "fota0", "fota1", "boot", "dsp1", "cache"};

uint8_t g_src_list[SRC_ELF_SIZE_LIST_BYTES];
uint8_t g_migration[kMigrationMaxBytes];

uint32_t get_be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// Where the entries of a partition table of `size` bytes lie; false for an
// unknown version or a table too short for its own header.
bool table_layout(const uint8_t* table, uint32_t size, uint32_t* first, uint32_t* entry, uint32_t* count) {
  if (size < 4) return false;
  const uint32_t version = get_be16(table);
  if (version == 1) {
    *first = 4;
    *entry = 16;
  } else if (version == 2) {
    *first = 8;
    *entry = 20;
  } else {
    return false;
  }
  // Only entries that lie wholly inside the unit are used.
  uint32_t n = get_be16(table + 2) / *entry;
  const uint32_t fit = size >= *first ? (size - *first) / *entry : 0;
  *count = n < fit ? n : fit;
  return true;
}

uint64_t partition_bytes(const RawPartition* p) { return uint64_t{p->page_data_size} * p->block_count * RAW_PAGES_PER_BLOCK; }

uint32_t end_block(const RawPartition* p) { return p->first_block + p->block_count; }

// The first block behind `used` good blocks from the start of `p`, counting
// bad blocks on the way; false when the partition runs out.
bool skip_good_blocks(const RawPartition* p, uint64_t used, uint32_t* block, uint32_t* bad_seen) {
  uint32_t b = p->first_block;
  uint64_t good = 0;
  while (good < used) {
    if (b >= end_block(p)) return false;
    if (nand_is_bad_block(p, b))
      ++*bad_seen;
    else
      ++good;
    ++b;
  }
  *block = b;
  return true;
}

const char* ua_slot_name(uint32_t status) { return status_ua_slot(status) ? "fota1" : "fota0"; }

const char* image_partition_name(uint32_t type, uint32_t status) {
  switch (type) {
    case IT_UA: return ua_slot_name(status);
    case IT_RECOVERY: return "ramdump";
    case IT_AMSS: return "amss";
    case IT_DSP: return "dsp1";
    case IT_BOOT: return "boot";
    default: return nullptr;
  }
}

}  // namespace

const PartitionNameRecord* partition_name_lookup(uint32_t id) {
  for (const PartitionNameRecord& r : kNames) {
    if (!r.name[0]) break;
    if (r.id == id) return &r;
  }
  return nullptr;
}

int32_t build_partition_list() {
  const uint32_t size = unit_store_partition_table_size();
  if (size == 0) return -1;
  auto* table = static_cast<uint8_t*>(bump_alloc(size));
  if (!table || !unit_store_read_partition_table(table, size)) return -1;
  uint32_t first, entry, count;
  if (!table_layout(table, size, &first, &entry, &count)) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = table + first + i * entry;
    const PartitionNameRecord* name = partition_name_lookup(get_le32(e));
    if (!name) continue;
    RawPartition p{};
    mem_copy(p.name, name->name, sizeof p.name);
    p.first_block = get_le32(e + 8);
    p.block_count = get_le32(e + 12);
    p.ecc_layout = name->ecc_layout;
    p.page_data_size = name->page_data_size;
    raw_partition_add(&p);
  }
  return 0;
}

uint32_t migration_state_read() {
  uint32_t size = 0;
  const UnitProbe probe = unit_store_probe(UNIT_MIGRATION_STATE, &size);
  // A store that cannot answer must not have a requested migration replaced.
  if (probe == UNIT_PROBE_FAILED) return MIGRATION_UNKNOWN;
  if (probe == UNIT_PROBE_ABSENT || size != 4) {
    // The state is none either way; a write the store refuses is made
    // again at the next start.
    if (migration_state_write(MIGRATION_NONE) != 0) LOG("Migration state not written\n");
    return MIGRATION_NONE;
  }
  uint8_t b[4];
  if (!unit_store_read(UNIT_MIGRATION_STATE, b, 4)) return MIGRATION_UNKNOWN;
  return get_le32(b);
}

int32_t migration_state_write(uint32_t state) {
  uint8_t b[4];
  put_le32(b, state);
  return unit_store_write(UNIT_MIGRATION_STATE, b, 4) ? 0 : -1;
}

int32_t migrate_partition_table() {
  const uint32_t size = unit_store_partition_table_size();
  if (size == 0 || size >= kMigrationMaxBytes) return MIGRATE_FAILED;
  if (!unit_store_read_partition_table(g_migration, size)) return MIGRATE_FAILED;
  uint32_t first, entry, count;
  if (!table_layout(g_migration, size, &first, &entry, &count)) return MIGRATE_FAILED;

  // The table is migrated only when both entries are in the old form (or
  // neither exists); one old entry beside no counterpart is neither form.
  uint32_t old_cache = 0, old_vendor = 0, new_form = 0, other = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = g_migration + first + i * entry;
    const uint32_t id = get_le32(e), start = get_le32(e + 8), blocks = get_le32(e + 12);
    if (id != kIdCache && id != kIdVendor) continue;
    if (id == kIdCache && start == 6280 && blocks == 1800) {
      put_le32(e, kIdVendor);
      put_le32(e + 4, 0x80000001);
      put_le32(e + 12, 1068);
      ++old_cache;
    } else if (id == kIdVendor && start == 8080 && blocks == 80) {
      put_le32(e, kIdCache);
      put_le32(e + 4, 0xC0000001);
      put_le32(e + 8, 7348);
      put_le32(e + 12, 812);
      ++old_vendor;
    } else if ((id == kIdCache && start == 7348 && blocks == 812) ||
               (id == kIdVendor && start == 6280 && blocks == 1068)) {
      ++new_form;
    } else {
      ++other;
    }
  }
  const bool all_old = new_form == 0 && other == 0 && old_cache == old_vendor && old_cache <= 1;
  if (!all_old) return new_form == 2 ? MIGRATE_ALREADY_DONE : MIGRATE_NEITHER_FORM;
  return unit_store_write_partition_table(g_migration, size) ? MIGRATE_DONE : MIGRATE_FAILED;
}

uint32_t amss_partition_bytes() {
  if (!raw_partition_find("amss")) return 0;
  uint64_t largest = 0;
  for (const char* name : kStepPartitions) {
    const RawPartition* p = raw_partition_find(name);
    if (p && partition_bytes(p) > largest) largest = partition_bytes(p);
  }
  return largest > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(largest);
}

uint32_t elf_file_size(const uint8_t* image, uint32_t length) {
  constexpr uint32_t kElfHeaderBytes = 52;
  constexpr uint32_t kPhFieldsEnd = 20;  // p_offset at 4, p_filesz at 16
  if (length < kElfHeaderBytes) return 0;
  if (image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F') return 0;
  const uint32_t phoff = get_le32(image + 28);
  const uint32_t phentsize = get_le16(image + 42);
  const uint32_t phnum = get_le16(image + 44);
  uint64_t size = uint64_t{phoff} + uint64_t{phentsize} * phnum;
  // Every program header read lies inside the image.
  if (size > length) return 0;
  if (phnum != 0 && phentsize < kPhFieldsEnd) return 0;
  for (uint32_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = image + phoff + uint64_t{i} * phentsize;
    const uint64_t end = uint64_t{get_le32(ph + 4)} + get_le32(ph + 16);
    if (end > size) size = end;
  }
  return size > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(size);
}

int32_t store_src_elf_sizes(uint32_t status, uint32_t package_size, const PackageInfo* info) {
  const RawPartition* cache = raw_partition_find("cache");
  if (!cache) return -1;
  const uint64_t package_blocks = (uint64_t{package_size} + kPlanBlockBytes - 1) / kPlanBlockBytes;
  if (cache->block_count <= package_blocks) return -2;
  uint32_t block, bad = 0;
  if (!skip_good_blocks(cache, package_blocks, &block, &bad)) return -2;
  while (block < end_block(cache) && nand_is_bad_block(cache, block)) ++block;
  if (block >= end_block(cache)) return -2;

  // A resumed run keeps the sizes recorded before the update began. A page
  // that cannot be read before the update family is a list whose first
  // write was cut (no image has been rewritten yet): it is measured again.
  if (nand_read_page(cache, g_src_list, block * RAW_PAGES_PER_BLOCK, SRC_ELF_SIZE_LIST_BYTES) != NAND_OK) {
    if (step_is_update_family(status_step(status)) || status_step(status) == STEP_DONE) return -1;
  } else if (mem_compare(g_src_list, kSrcMagic, 16) == 0) {
    return 0;
  }

  mem_set(g_src_list, 0, sizeof g_src_list);
  mem_copy(g_src_list, kSrcMagic, 16);
  if (!image_ram) return -1;
  for (uint32_t t = IT_UA; t <= IT_BOOT; ++t) {
    if (t == IT_AMSS_FS || !info->delta[t]) continue;
    const RawPartition* p = raw_partition_find(image_partition_name(t, status));
    if (!p) return -1;
    const uint64_t bytes = partition_bytes(p);
    if (bytes > image_ram_bytes) return -1;  // the buffer holds the largest step partition
    const int32_t read = nand_read_partition(p, image_ram, static_cast<uint32_t>(bytes));
    if (read <= 0) return -1;
    const uint32_t size = elf_file_size(image_ram, static_cast<uint32_t>(read));
    if (size == 0 || size > static_cast<uint32_t>(read)) return -1;
    put_le32(g_src_list + 16 + 4 * t, size);
  }

  for (; block < end_block(cache); ++block) {
    const int32_t erased = nand_erase_or_retire(cache, block);
    if (erased == NAND_FAILURE) return -1;
    if (erased == NAND_BAD_BLOCK) continue;
    if (nand_write_page_verified(cache, g_src_list, block * RAW_PAGES_PER_BLOCK, SRC_ELF_SIZE_LIST_BYTES) == NAND_OK) return 0;
    if (nand_mark_bad_block(cache, block) != 0) return -1;
  }
  return 0;  // no block left: the list lives in RAM for this run
}

uint32_t src_elf_size(uint32_t image_type) {
  if (image_type >= IMAGE_TYPE_COUNT || mem_compare(g_src_list, kSrcMagic, 16) != 0) return 0;
  return get_le32(g_src_list + 16 + 4 * image_type);
}

int32_t carve_image_backup(uint32_t used_bytes, uint32_t minimum_bytes) {
  const RawPartition* cache = raw_partition_find("cache");
  if (!cache) return -1;
  const uint64_t used = (uint64_t{used_bytes} + kPlanBlockBytes - 1) / kPlanBlockBytes;
  const uint64_t needed = minimum_bytes / kPlanBlockBytes + 1;
  if (used > cache->block_count) return -2;
  uint64_t available = cache->block_count - used;
  if (needed > available) return -2;

  uint32_t block, bad = 0;
  if (!skip_good_blocks(cache, used, &block, &bad)) return -2;
  if (bad > available || needed > available - bad) return -2;
  available -= bad;
  for (uint32_t b = block; b < end_block(cache); ++b) {
    if (!nand_is_bad_block(cache, b)) continue;
    if (needed > --available) return -2;
  }

  const PartitionNameRecord* record = partition_name_lookup(kIdImageBackup);
  if (!record) return -1;
  RawPartition p{};
  mem_copy(p.name, record->name, sizeof p.name);
  p.first_block = block;
  p.block_count = end_block(cache) - block;
  p.ecc_layout = record->ecc_layout;
  p.page_data_size = record->page_data_size;
  // A full registry refuses the record: that is no image_backup.
  return raw_partition_try_add(&p) == 0 ? 0 : -1;
}

int32_t restore_bad_blocks(uint32_t mode) {
  if (mode != 0) return -1;
  for (const char* name : kTestedPartitions) {
    const RawPartition* p = raw_partition_find(name);
    if (!p) continue;
    for (uint32_t b = p->first_block; b < end_block(p); ++b) nand_is_bad_block(p, b);
  }
  return 0;
}
