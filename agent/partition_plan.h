// The partition plan: raw partitions from the flash partition table, its
// one-time migration, the source ELF size list, image_backup carved from the
// rest of "cache", and the bad-block test pass.
#pragma once
#include <stdint.h>

#include "agent/package_info.h"

// One record of the fixed table that names the flash partition table's ids.
struct PartitionNameRecord {
  char name[16];
  uint32_t id;
  uint32_t ecc_layout;
  uint32_t page_data_size;
};
// The record with that id; nullptr when none.
const PartitionNameRecord* partition_name_lookup(uint32_t id);

constexpr uint32_t SRC_ELF_SIZE_LIST_BYTES = 44;

// MigrationState (unit 2402).
constexpr uint32_t MIGRATION_NONE = 0;
constexpr uint32_t MIGRATION_REQUESTED = 1;
constexpr uint32_t MIGRATION_DONE = 2;
constexpr uint32_t MIGRATION_FOUND_DONE = 3;
// Answered by migration_state_read when the store could not say.
constexpr uint32_t MIGRATION_UNKNOWN = 0xFFFFFFFF;

// Registers a raw partition for every entry of unit 66666 whose id is known.
// 0, or -1 when the unit is missing, unreadable, of another version, or
// memory is short.
int32_t build_partition_list();
// The MigrationState. An absent unit, or one not 4 bytes long, is written as
// 0 (committed with the next commit) and answers 0; a unit the store cannot
// read answers MIGRATION_UNKNOWN and writes nothing.
uint32_t migration_state_read();
// 0 written (not committed), -1 failed.
int32_t migration_state_write(uint32_t state);
// Moves the "cache"/"vendor" boundary. Two answers are successes:
// MIGRATE_DONE (migrated, or nothing to migrate) and MIGRATE_ALREADY_DONE.
// MIGRATE_NEITHER_FORM: a table in neither form; MIGRATE_FAILED: missing,
// unreadable, too large, other version, or the write failed. The write is
// committed with the boot flags that follow.
constexpr int32_t MIGRATE_DONE = 0;
constexpr int32_t MIGRATE_FAILED = -1;
constexpr int32_t MIGRATE_NEITHER_FORM = -2;
constexpr int32_t MIGRATE_ALREADY_DONE = -3;
int32_t migrate_partition_table();

// Byte size of the largest partition a step reads whole into the image RAM
// buffer; 0 when "amss" is not registered.
uint32_t amss_partition_bytes();
// File size of an ELF image of `length` bytes in RAM: 0 without the ELF
// magic, or when its headers do not lie inside `length`.
uint32_t elf_file_size(const uint8_t* image, uint32_t length);
// Records (or, on a resumed run, reloads) the source ELF sizes. 0, -1
// failure, -2 no good block behind the package.
int32_t store_src_elf_sizes(uint32_t status, uint32_t package_size, const PackageInfo* info);
// Source ELF size of an ImageType from the list (0 when none).
uint32_t src_elf_size(uint32_t image_type);
// Registers "image_backup" behind the used part of "cache": 0, -1 (no
// "cache" or no record), -2 (no room).
int32_t carve_image_backup(uint32_t used_bytes, uint32_t minimum_bytes);
// The read-only bad-block test pass; mode 0 answers 0.
int32_t restore_bad_blocks(uint32_t mode);
