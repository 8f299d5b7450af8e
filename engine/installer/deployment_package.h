// The deployment package reader: recognition and validation of the
// container, the selection of relevant components {id list, id count,
// kind}, their places in the package, the walk over their file records, and
// the installer's questions about them. Everything is read through
// delta_fetch; nothing of the package is held in RAM but one component's
// decoded records.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/installer/component_delta.h"
#include "engine/installer/dp_locate.h"
#include "engine/installer/partition_record.h"

constexpr uint32_t DP_MAGIC_SIZE = 20;          // "VandrelQDPPackage" and three NUL bytes
constexpr uint32_t DP_FORMAT_VERSION = 4;
constexpr uint32_t DP_HEADER_SIZE = 80;
constexpr uint32_t DP_ENTRY_HEAD_SIZE = 28;     // then 12 bytes per record
constexpr uint32_t DP_ENTRY_RECORD_SIZE = 12;
constexpr uint32_t DP_TABLE_HEAD_SIZE = 20;     // then 8 bytes per delta
constexpr uint32_t DP_ACTION_ALL = 0x0FFFFFFF;  // dp_count_actions: every action

struct DpEntry {
  uint32_t format_version;
  uint32_t flags;         // bit 1 set: kind 0, clear: kind 1
  uint32_t partition_id;
  uint32_t record_count;
};

struct DpReader {
  uint32_t table_offset;
  uint32_t table_word0;
  uint32_t relevant_count;
  uint32_t delta_count;     // also the number of entries
  uint32_t entry_index;
  uint32_t relevant_index;
  ComponentHeaderRecord component;
  uint32_t component_offset;
  uint32_t entry_offset;
  DpEntry entry;
  const uint32_t* id_list;
  uint32_t id_count;
  uint8_t kind;
  uint32_t total_size;      // from the header: every entry must lie inside
  uint32_t walk_scratch;    // installer RAM of the walked component's records
};

// *out_not_package = 0 for the magic, 1 otherwise.
EngineError dp_is_package(uint32_t* out_not_package);
// A package: version, size, CRC-32 trailer (0x80010026). Otherwise the
// single delta's header (0x80010027).
EngineError dp_validate();
EngineError dp_check_version();
// 0x80010025 (logged) for a total size below the header.
EngineError dp_check_size(uint32_t* out_total, uint32_t* out_signed_length);
EngineError dp_signature(uint32_t* out_sig);
// CRC-32 of delta bytes [from, to) through a buffer of the free installer RAM.
EngineError delta_range_crc(uint32_t* out_sig, uint32_t from, uint32_t to, uint32_t ignored);
EngineError delta_load_header(uint32_t* out_words);
EngineError delta_check_header();

EngineError dp_open(DpReader* reader, const uint32_t* id_list, uint32_t id_count, uint8_t kind);
EngineError dp_get_relevant_count(const DpReader* reader, uint32_t* out_count);
// Index of the i-th relevant entry; 0x8001006C (logged) when there is none.
EngineError dp_find_entry(DpReader* reader, uint32_t i, int32_t* out_entry_index);
// Delta k of the table; 0x80010098 for k beyond the table.
EngineError dp_read_delta_record(DpReader* reader, uint32_t k, uint32_t* out_offset, uint32_t* out_size);
EngineError dp_component_location(DpReader* reader, uint32_t i, uint32_t* out_offset, uint32_t* out_size);
EngineError dp_count_components(uint32_t* out_count, const uint32_t* id_list, uint32_t id_count, uint8_t kind);
// Relevant component i located through the port, its header read (verified
// when asked); *out_scratch: the installer RAM position to give back.
EngineError dp_get_component(DpReader* reader, uint32_t i, ComponentHeaderRecord* rec, uint32_t* out_offset,
                             uint32_t* out_scratch, bool verify);

// Walk over the file records of every relevant component (verified):
// ENGINE_ERR_END_OF_ITEMS after the last.
EngineError dp_first_component(DpReader* reader, FileRecordHead* head, uint32_t* out_data_offset);
EngineError dp_next_component(DpReader* reader, FileRecordHead* head, uint32_t* out_data_offset);
// Package offset of a record's data; 0x8000000D when it does not fit 32 bits.
EngineError dp_record_data_offset(const DpReader* reader, const FileRecordHead* head, uint32_t* out_offset);

EngineError dp_count_actions(DpReader* reader, uint32_t action, uint32_t* out_count);
EngineError dp_mark_partitions(DpReader* reader, uint8_t* flags, uint32_t count,
                               const PartitionHandlerRecord* records);
EngineError dp_map_partitions(DpReader* reader, const UpdatePartitionEntry* partitions,
                              PartitionHandlerRecord* records, uint32_t count);
EngineError dp_check_versions(DpReader* reader, uint32_t ignored);
EngineError dp_wants_recreation_partition(DpReader* reader, uint32_t* out_flag);
EngineError dp_read_component_blocks(const ComponentHeaderRecord* rec, uint32_t* block1, uint32_t* block2);
EngineError dp_count_partition_records(DpReader* reader, uint32_t* counts, uint32_t count,
                                       const PartitionHandlerRecord* records);

// No caller in this system: the largest header word 7 and product of
// words 8 and 10; the largest word 19 (1 when a component cannot be read);
// the data offsets of every update record, counted across the components'
// second coded ranges decoded one behind the other.
EngineError dp_max_component_needs(DpReader* reader, uint32_t* out_a, uint32_t* out_b);
EngineError dp_max_component_size(DpReader* reader, uint32_t* out_max);
EngineError dp_collect_offsets(DpReader* reader, uint32_t* out_data, uint32_t* out_list);

// Entry accessors.
void dp_entry_init(DpEntry* entry);
EngineError dp_read_entry(DpEntry* entry, uint32_t offset);
uint32_t dp_entry_kind(const DpEntry* entry);
uint32_t dp_entry_id(const DpEntry* entry);
EngineError dp_read_entry_count(uint32_t* out_count);
bool dp_id_wanted(const DpReader* reader, uint32_t id);
bool dp_kind_matches(const DpReader* reader, uint32_t kind);
