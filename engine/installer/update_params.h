// The parameter block of one engine run, as the caller fills it, and its
// partition entries. Native pointers: these records pass between routines
// and are never stored in the engine arena as flash or wire formats.
#pragma once
#include <stdint.h>

// Op values the installer accepts (100 runs as 0).
constexpr uint32_t INSTALLER_OP_UPDATE = 0;
constexpr uint32_t INSTALLER_OP_ONLY_SCOUT = 1;
constexpr uint32_t INSTALLER_OP_DRY_RUN = 2;
constexpr uint32_t INSTALLER_OP_NO_SCOUT = 3;
constexpr uint32_t INSTALLER_OP_AS_UPDATE = 100;
constexpr uint32_t INSTALLER_OP_RESULT_ONLY = 200;
constexpr uint32_t INSTALLER_OP_DIR_ONLY = 201;

// Partition kinds.
constexpr uint8_t PARTITION_KIND_IMAGE = 0;
constexpr uint8_t PARTITION_KIND_FILE_SYSTEM = 1;
constexpr uint8_t PARTITION_KIND_INVALID = 2;

struct UpdatePartitionEntry {
  const uint16_t* name;        // word 0: UTF-16 partition name
  const uint16_t* name2;       // word 1
  uint32_t sector_size;        // word 2
  uint32_t block_size;         // word 3
  uint32_t start;              // word 4: flash address of the image
  uint32_t size;               // word 5
  uint32_t word6;              // word 6
  const uint16_t* mount_path;  // word 7
  const uint16_t* text_a;      // word 8: path prefix / update-mode text
  const uint16_t* text_b;      // word 9: self-update path / update-mode text
  uint32_t word10;
  uint32_t word11;
  uint8_t kind;                // PARTITION_KIND_*
  uint8_t fs_type;
  uint8_t rom_type;
  uint8_t compression_type;    // 2 is the only one accepted
  uint32_t has_delta;          // written by the installer
};

struct UpdateParams {
  uint32_t op;
  uint32_t mode;               // non-zero: case-sensitive paths (file-system mode 1)
  uint32_t ram_start;          // engine RAM, engine addresses
  uint32_t ram_size;
  uint32_t num_buff;           // NumBuff
  const uint32_t* bckbuffer;   // num_buff backup block addresses
  uint32_t partition_count;
  UpdatePartitionEntry* partitions;
  uint32_t filter_count;
  const uint16_t* filter;      // partition numbers
  const uint16_t* temp_dir;    // UTF-16 path or null
  uint32_t* result_address;    // receives the result block's engine address
  uint32_t* result_size;       // receives its size
  const uint32_t* id_list;     // package selection
  uint32_t id_count;
  uint8_t kind;
  uint32_t mode_argument;      // handed to engine_set_mode, not used
  const void* delta_path;      // a delta in a file: always refused
  void* user_data;             // PortUserData
};

#if defined(FOTA_TARGET_BUILD)
static_assert(sizeof(UpdatePartitionEntry) == 56, "UpdatePartitionEntry is 56 bytes on the handset");
static_assert(sizeof(UpdateParams) == 76, "UpdateParams is 76 bytes on the handset");
#endif
