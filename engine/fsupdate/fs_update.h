// The file-system update frame: one installer run over its partitions.
// Merge of the package's file records into the run's FileItemVector, scout,
// planning, preprocess, feasibility and per partition the file and
// directory update, each through the partition's handler objects. Logs its
// steps through VN_Trace and scales progress into fixed ranges of the run.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/fsupdate/file_items.h"
#include "engine/image/wdxg.h"  // VN_NO_SCOUT
#include "engine/installer/component_delta.h"
#include "engine/installer/partition_record.h"

class RecoveryManager;
struct DpReader;

constexpr uint32_t FSU_RESULT_WORD = 0x2309;

struct FsUpdateContext {
  uint8_t mode;                    // 1: case-sensitive paths
  int32_t count;                   // partitions
  PartitionHandlerRecord* records;
  uint32_t filter_count;
  const uint16_t* filter;
  uint32_t* result_address;
  uint32_t* result_size;
  FileItemVector items;
  uint32_t flags;                  // VN_NO_SCOUT; handed to dir_update and finish_resumed
  const uint16_t* temp_dir;
  int32_t temp_dir_partition;      // -1: none
  uint8_t spare;
  const uint32_t* id_list;
  uint32_t id_count;
  uint32_t total_work;             // sum of the items' new sizes
  uint8_t kind;
  uint8_t op;
  int32_t resume_index;
  RecoveryManager* recovery;
};

struct FsPartitionRange {
  uint32_t index, start, size;
};

// Run globals written by fsu_setup.
extern uint32_t FsWorkBuffer;             // engine address, largest sector size
extern uint32_t FsPartitionRangeCount;
extern uint32_t FsPartitionRangeTable;    // engine address of FsPartitionRange records
extern uint32_t FsSpareBlock[3];
extern int32_t FsResumePosition;

EngineError fsu_setup(FsUpdateContext* c, int32_t count, PartitionHandlerRecord* records, uint32_t filter_count,
                      const uint16_t* filter, uint8_t mode, const uint16_t* temp_dir, uint32_t* result_address,
                      uint32_t* result_size, const uint32_t* id_list, uint32_t id_count, uint8_t kind, uint8_t op);
EngineError fsu_run(FsUpdateContext* c);
EngineError fsu_no_partition(FsUpdateContext* c);
EngineError fsu_write_result(FsUpdateContext* c);
bool fsu_partition_selected(const FsUpdateContext* c, uint32_t partition_number);
bool fsu_is_recovery_run(const FsUpdateContext* c);
EngineError fsu_find_resume_partition(FsUpdateContext* c, RecoveryManager* m, int32_t* out_index);
EngineError fsu_merge_and_update(FsUpdateContext* c);
EngineError fsu_scout(FsUpdateContext* c, uint8_t op);
EngineError fsu_plan_new_memory(FsUpdateContext* c);
EngineError fsu_update(FsUpdateContext* c);
EngineError fsu_preprocess(FsUpdateContext* c);
EngineError fsu_check_feasibility(FsUpdateContext* c);
EngineError fsu_file_update(FsUpdateContext* c);
EngineError fsu_before_file_update(FsUpdateContext* c, int32_t index);
EngineError installer_check_self_update(const PartitionHandlerRecord* record, uint8_t kind);
EngineError partition_names_differ(const uint16_t* first, const uint16_t* second, uint8_t* out_flag);
EngineError fsu_find_temp_dir_partition(FsUpdateContext* c, int32_t* out_index);

// Paths (strings from the installer's low end).
EngineError path_join2(const uint16_t* first, const uint16_t* second, uint16_t separator, uint16_t** out);
EngineError path_join4(const uint16_t* first, const char* second, const uint16_t* third, const uint16_t* fourth,
                       uint16_t separator, uint16_t** out);

// The merge.
EngineError fsu_merge_files(FsUpdateContext* c);
EngineError fsu_open_partitions(FsUpdateContext* c);
EngineError fsu_count_items(FsUpdateContext* c, DpReader* reader, uint32_t* out_total);
EngineError fsu_process_item(FsUpdateContext* c, const FileRecordHead* head, uint32_t data_offset, uint32_t index,
                             int32_t update_index);
EngineError fsu_check_item(FsUpdateContext* c, FileItem* item, const FileRecordHead* head, uint32_t index,
                           uint32_t data_offset, int32_t update_index);
EngineError fsu_item_paths(FsUpdateContext* c, const PartitionHandlerRecord* record, uint32_t* out_path,
                           const uint16_t* raw_path, bool new_path);
EngineError fsu_item_attributes(FsUpdateContext* c, const FileRecordHead* head, uint32_t index,
                                uint32_t* out_position, uint32_t* out_old, uint32_t* out_new);
EngineError fsu_item_blobs(FsUpdateContext* c, const FileRecordHead* head, uint32_t index, uint32_t* out_old,
                           uint32_t* out_new);
EngineError fsu_check_duplicate(FsUpdateContext* c, const FileItem* item);
EngineError fsu_sum_work(FsUpdateContext* c);

// One handler operation per call, the record first.
EngineError call_handler_init(PartitionHandlerRecord* r, uint8_t mode);
EngineError call_updater_scout(PartitionHandlerRecord* r);
EngineError call_updater_update(PartitionHandlerRecord* r, FileItemVector* v);
EngineError call_rom_plan(PartitionHandlerRecord* r, FileItemVector* v);
EngineError call_handler_dir_update(PartitionHandlerRecord* r, FileItemVector* v, uint32_t flags,
                                    RecoveryManager* m);
EngineError call_handler_slot6(PartitionHandlerRecord* r, uint32_t flags);
EngineError call_handler_add_item(PartitionHandlerRecord* r, FileItemVector* v, const uint16_t* path,
                                  const FileRecordHead* head, uint32_t* out_id, FileItem** out_item,
                                  uint8_t recovery_run);
EngineError call_handler_slot11(PartitionHandlerRecord* r, FileItemVector* v);
