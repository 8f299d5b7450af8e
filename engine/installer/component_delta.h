// Component deltas inside a deployment package: the 84-byte header, the
// CRC-32 check of the component, the file records decoded from their
// LZMA-alone payload into the installer's RAM, the record walk and the
// record parts. Every byte is read with delta_fetch.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/installer/partition_record.h"

// ComponentDeltaHeader words.
enum ComponentHeaderWord : uint32_t {
  CDH_SIG = 0,            // CRC-32 of bytes 4 .. size - 1
  CDH_VERSION = 1,        // 62300
  CDH_TYPE = 2,           // 100, 101 or 102
  CDH_BLOCK1_OFFSET = 4,
  CDH_BLOCK2_OFFSET = 5,
  CDH_SIZE = 6,
  CDH_RECORDS_END = 11,   // end of the coded records (they start at 116)
  CDH_DATA_START = 12,    // start of the file delta data
  CDH_ACTION_COUNTS = 15, // five counts, actions 0 to 4
  CDH_WORDS = 21,
};
constexpr uint32_t COMPONENT_HEADER_SIZE = 84;
constexpr uint32_t COMPONENT_RECORDS_START = 116;
constexpr uint32_t COMPONENT_VERSION = 62300;

struct ComponentHeaderRecord {
  uint32_t words[CDH_WORDS];
  uint32_t record_index;
  uint32_t record_count;     // records of actions 0 to 3: those the walk visits
  uint32_t record_position;  // next record's byte position in the payload
  uint32_t payload;          // engine address of the decoded records
  uint32_t payload_size;     // decoded bytes; every record must lie inside
  uint32_t component_offset; // in the package
};

// DeltaFileRecord head words.
enum FileRecordWord : uint32_t {
  FR_OLD_PATH_LEN = 0,  // UTF-16 units, terminator included
  FR_NEW_PATH_LEN = 1,
  FR_OLD_PART_LEN = 2,
  FR_DEV_NAME1_LEN = 3,
  FR_NEW_PART_LEN = 4,
  FR_DEV_NAME2_LEN = 5,
  FR_ATTR1_SIZE = 6,    // bytes
  FR_ATTR2_SIZE = 7,
  FR_BLOB_X_SIZE = 8,
  FR_BLOB_Y_SIZE = 9,
  FR_OLD_SIZE = 10,
  FR_NEW_SIZE = 11,
  FR_OLD_VSIZE = 12,
  FR_NEW_VSIZE = 13,
  FR_ACTION = 14,       // 1 addition, 2 removal, 3 update
  FR_OLD_SIG = 15,
  FR_NEW_SIG = 16,
  FR_FLAGS = 17,
  FR_CARRIED_18 = 18,
  FR_DATA_OFFSET = 20,  // from the component's data_start
  FR_CARRIED_21 = 21,
  FR_CARRIED_22 = 22,
  FR_CARRIED_23 = 23,
  FR_PARTITION_NUMBER = 24,  // low 16 bits; 0xFFFF: any
  FR_WORDS = 25,
};
constexpr uint32_t FILE_RECORD_HEAD_SIZE = 100;

constexpr uint32_t RECORD_ACTION_ADD = 1;
constexpr uint32_t RECORD_ACTION_REMOVE = 2;
constexpr uint32_t RECORD_ACTION_UPDATE = 3;

struct FileRecordHead {
  uint32_t words[FR_WORDS];
  uint32_t record;  // engine address of the record's first byte
};

// Reads the header at `offset`. With verify, checks `sig` against the
// CRC-32 of the component (0x8000000D, logged). With out_payload, decodes
// the records into RAM at the installer allocator's low end, which keeps
// them; *out_payload receives that position (the scratch to give back with
// region_release_start). 0x8000000D also for offsets or sizes that leave
// the component or wrap; 0x8000001E when RAM runs out.
EngineError component_read_header(ComponentHeaderRecord* rec, uint32_t offset, uint32_t* out_payload, bool verify);
// Decodes [records_end, data_start) into the free gap of the installer's RAM
// (not claimed); *out_size its size, 0 for an empty range.
EngineError component_decompress(ComponentHeaderRecord* rec, uint32_t* out_address, uint32_t* out_size);
// 0x80010097 (logged) for a type other than 100, 101 and 102.
EngineError component_check_type(const ComponentHeaderRecord* rec, uint8_t* out_type);

// The walk: ENGINE_ERR_END_OF_ITEMS after the last record; 0x8000000D for a
// record that does not lie wholly inside the decoded payload.
EngineError file_record_first(ComponentHeaderRecord* rec, FileRecordHead* head);
EngineError file_record_next(ComponentHeaderRecord* rec, FileRecordHead* head);

// Parts of a record (the walk has checked that they lie in the payload).
// Copies answer 0, or 0x8000000D for a string whose last unit is not 0
// (the old path's last unit is then set to 0).
uint32_t file_record_length(const FileRecordHead* head, bool* overflow);
void file_record_copy_attr1(const FileRecordHead* head, uint32_t* dst);
void file_record_copy_attr2(const FileRecordHead* head, uint32_t* dst);
EngineError file_record_copy_old_path(const FileRecordHead* head, uint16_t* dst);
EngineError file_record_copy_new_path(const FileRecordHead* head, uint16_t* dst);
EngineError file_record_copy_old_part(const FileRecordHead* head, uint16_t* dst);
EngineError file_record_copy_new_part(const FileRecordHead* head, uint16_t* dst);
EngineError file_record_copy_dev_name1(const FileRecordHead* head, uint16_t* dst);
EngineError file_record_copy_dev_name2(const FileRecordHead* head, uint16_t* dst);
void file_record_copy_blob_x(const FileRecordHead* head, uint8_t* dst);
void file_record_copy_blob_y(const FileRecordHead* head, uint8_t* dst);

// The installer partition a record belongs to (by its new partition name,
// the old one for a removal). 0x80010022 (logged) when empty or unknown.
EngineError partition_index_by_name(const FileRecordHead* head, const PartitionHandlerRecord* records,
                                    uint32_t count, uint32_t* out_index);
// Sets flags[i] for every partition that a record of the component names.
EngineError component_flag_partitions(ComponentHeaderRecord* rec, uint8_t* flags, uint32_t count,
                                      const PartitionHandlerRecord* records);
