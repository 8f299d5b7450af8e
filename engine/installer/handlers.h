// The installer's handler classes. Each base fills the operations it does
// not implement with fatal_unimplemented_method (the handset stops with a
// fatal code); only the image-partition (FOTA) classes and the
// DummyRecoveryManager are ever created, in the installer's RAM, once per
// run. Every operation answers an EngineError unless noted.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/installer/partition_record.h"
#include "engine/installer/path_tree.h"

struct FsUpdateContext;
struct FileItem;
struct FileItemVector;
struct FileRecordHead;

// Attributes or blob of an item, made by an ItemDataHandler.
class ItemData {
 public:
  virtual uint32_t equals(const ItemData* other);  // non-zero: same attributes
  virtual EngineError accept_path(const uint16_t* path);
  virtual EngineError slot2();
  virtual uint32_t has_no_content();  // non-zero: no size check, no RAM estimate
};

class RecoveryManager {
 public:
  virtual EngineError init(FsUpdateContext* context, uint32_t package_sig, const uint32_t* id_list,
                           uint32_t id_count, uint8_t kind);
  virtual EngineError begin_run();
  virtual EngineError end_run();
  virtual EngineError begin_phase(uint32_t phase);  // 0 file update, 1 finishing a resumed partition
  virtual EngineError end_phase(uint32_t phase);
  virtual EngineError begin_file_updates();
  virtual EngineError begin_partition(uint32_t index);
  virtual EngineError end_partition(uint32_t index);
  virtual EngineError slot8();
  virtual EngineError partition_done(uint32_t index);
  virtual EngineError all_done();
  virtual EngineError slot11();
  virtual EngineError slot12();
  virtual EngineError resume_position(int32_t* position);
  virtual EngineError slot14(uint32_t* out);
  virtual EngineError slot15(uint32_t* out);
  virtual EngineError slot16(uint32_t* out);
  virtual EngineError check_feasibility(const uint16_t* name, const uint16_t* mount_path, uint32_t work_size);
  virtual uint32_t backup_in_use();  // backup buffers the manager keeps for itself
  virtual uint32_t image_matches();
  virtual EngineError partition_state(uint32_t index, uint8_t* flag, uint8_t* type);

  FsUpdateContext* context;
  uint32_t package_sig;
  const uint32_t* id_list;
  uint32_t id_count;
  uint8_t kind;
  int32_t current_partition;
};

// Every run is a recovery run of partition 0, which it reports resumable.
class DummyRecoveryManager final : public RecoveryManager {
 public:
  EngineError begin_run() override;
  EngineError end_run() override;
  EngineError begin_phase(uint32_t phase) override;
  EngineError end_phase(uint32_t phase) override;
  EngineError begin_file_updates() override;
  EngineError begin_partition(uint32_t index) override;
  EngineError end_partition(uint32_t index) override;
  EngineError slot8() override;
  EngineError partition_done(uint32_t index) override;
  EngineError all_done() override;
  EngineError slot11() override;
  EngineError slot12() override;
  EngineError resume_position(int32_t* position) override;
  EngineError slot14(uint32_t* out) override;
  EngineError slot15(uint32_t* out) override;
  EngineError slot16(uint32_t* out) override;
  EngineError check_feasibility(const uint16_t* name, const uint16_t* mount_path, uint32_t work_size) override;
  uint32_t backup_in_use() override;
  uint32_t image_matches() override;
  EngineError partition_state(uint32_t index, uint8_t* flag, uint8_t* type) override;
};

class UpdateHelper {
 public:
  virtual EngineError slot0();
  virtual EngineError slot1();
  virtual EngineError slot2();
};

class FotaUpdateHelper final : public UpdateHelper {
 public:
  EngineError slot0() override;
  EngineError slot1() override;
  EngineError slot2() override;
  uint32_t spare;
};

class PartitionUpdater {
 public:
  virtual EngineError init(FsUpdateContext* context, UpdatePartitionEntry* entry, UpdateHelper* helper);
  virtual EngineError scout();
  virtual uint32_t backup_needed_bytes();
  virtual EngineError item_begin(FileItem* item, uint8_t* skip);
  virtual EngineError item_end(FileItem* item);
  virtual EngineError preprocess();
  virtual EngineError check_feasibility(FsUpdateContext* context, uint32_t* work_size);
  virtual EngineError update(FileItemVector* items);
  virtual uint32_t needs_recovery();
  virtual EngineError attach_recovery(RecoveryManager* manager);
  virtual EngineError verify_item(FileItem* item, uint32_t* sig);

  // The record whose entry copy `entry` is.
  PartitionHandlerRecord* record() const;
  uint32_t partition_index() const;

  UpdatePartitionEntry* entry;
  FsUpdateContext* context;
  UpdateHelper* update_helper;
  uint32_t backup_needed;
  uint32_t ram_needed;
  uint32_t spare;
};

// Applies the partition's one component delta with the image-update core.
class FotaPartitionUpdater final : public PartitionUpdater {
 public:
  EngineError scout() override;
  EngineError item_begin(FileItem* item, uint8_t* skip) override;
  EngineError item_end(FileItem* item) override;
  EngineError preprocess() override;
  EngineError check_feasibility(FsUpdateContext* context, uint32_t* work_size) override;
  EngineError update(FileItemVector* items) override;
  EngineError verify_item(FileItem* item, uint32_t* sig) override;
};

class PartitionHandler {
 public:
  virtual EngineError init(PartitionHandlerRecord* record, uint32_t sector_size, uint32_t partition_index,
                           int32_t device_index, uint32_t start, uint32_t size, uint32_t word6, uint8_t mode);
  virtual EngineError add_item(FileItemVector* items, const uint16_t* path, const FileRecordHead* head,
                               uint32_t* out_id, FileItem** out_item, uint8_t recovery_run);
  virtual EngineError item_added(uint32_t node, const FileRecordHead* head);
  virtual EngineError count_files(uint32_t* out_count);
  virtual EngineError collect_files(FileItemVector* items);
  virtual EngineError dir_update(FileItemVector* items, uint32_t flags, RecoveryManager* manager);
  virtual EngineError finish_resumed(uint32_t flags);
  virtual EngineError slot7();
  virtual uint32_t lists_files();
  virtual uint32_t uses_paths();
  virtual uint32_t slot10();
  virtual EngineError merge_done(FileItemVector* items);
  virtual EngineError load_table_a();
  virtual EngineError load_table_b();

  // Table accessors: 0x8008000E (logged) for an index above the count.
  EngineError table_a_count(uint32_t* out);
  EngineError table_a_get(uint32_t table, uint32_t index, uint32_t* out);
  EngineError table_b_count(uint32_t* out);
  EngineError table_b_get(uint32_t table, uint32_t index, uint32_t* out);

  PartitionHandlerRecord* record;
  UpdatePartitionEntry* entry;
  uint32_t entry_sector_size;
  int32_t partition_index;
  int32_t device_index;
  uint32_t entry_start;
  uint32_t entry_size;
  uint32_t entry_word6;
  PathTree tree;
  uint8_t table_a_valid;
  uint32_t table_a_count_value;
  uint32_t* table_a[2];
  uint8_t table_b_valid;
  uint32_t table_b_count_value;
  uint32_t* table_b[2];
  uint8_t is_resume_partition;
  uint8_t one_delta_taken;
};

class FotaPartitionHandler final : public PartitionHandler {
 public:
  EngineError init(PartitionHandlerRecord* record, uint32_t sector_size, uint32_t partition_index,
                   int32_t device_index, uint32_t start, uint32_t size, uint32_t word6, uint8_t mode) override;
  EngineError add_item(FileItemVector* items, const uint16_t* path, const FileRecordHead* head, uint32_t* out_id,
                       FileItem** out_item, uint8_t recovery_run) override;
  EngineError count_files(uint32_t* out_count) override;
  EngineError collect_files(FileItemVector* items) override;
  EngineError dir_update(FileItemVector* items, uint32_t flags, RecoveryManager* manager) override;
  EngineError slot7() override;
  uint32_t lists_files() override;
  uint32_t uses_paths() override;
  EngineError load_table_a() override;
  EngineError load_table_b() override;
};

class RomHandler {
 public:
  virtual EngineError init(UpdatePartitionEntry* entry, PartitionHandler* handler);
  virtual EngineError plan_step_2(FileItemVector* items);
  virtual EngineError plan_step_3(FileItemVector* items);
  virtual EngineError plan_step_1(FileItemVector* items);
  virtual EngineError slot4(FileItemVector* items);

  UpdatePartitionEntry* entry;
  PartitionHandler* handler;
};

class FotaRomHandler final : public RomHandler {
 public:
  EngineError plan_step_2(FileItemVector* items) override;
  EngineError plan_step_3(FileItemVector* items) override;
  EngineError plan_step_1(FileItemVector* items) override;
  EngineError slot4(FileItemVector* items) override;
};

class CompressionHandler {
 public:
  virtual EngineError slot0();
  virtual EngineError slot1();
};

class FotaCompressionHandler final : public CompressionHandler {
 public:
  EngineError slot0() override;
  EngineError slot1() override;
};

class ItemDataHandler {
 public:
  // Turns one attribute block or blob into an ItemData object (engine
  // address through out; 0 when the handler makes none).
  virtual EngineError apply(const uint8_t* buffer, uint32_t size, uint32_t* out_object);
};

class FotaAttributeHandler final : public ItemDataHandler {
 public:
  EngineError apply(const uint8_t* buffer, uint32_t size, uint32_t* out_object) override;
};

class FotaBlobHandler final : public ItemDataHandler {
 public:
  EngineError apply(const uint8_t* buffer, uint32_t size, uint32_t* out_object) override;
};


// FOTA path.
EngineError fota_updater_run(PartitionUpdater* updater, uint32_t op);
// Whole backup buffers in a list of `addresses` block addresses when each
// buffer of the delta's sector size takes sector_size / block_size of them:
// the count the image core may read the list for. The address count itself
// when the sizes give no whole blocks per sector (the core refuses those).
uint32_t fota_buffers_lent(uint32_t addresses, uint32_t sector_size, uint32_t block_size);
EngineError fota_run_image_update(uint32_t image_start, uint32_t image_size, uint32_t ram_start, uint32_t ram_size,
                                  uint32_t internal_start, uint32_t internal_size, const uint32_t* bckbuffer,
                                  uint32_t num_buff, uint32_t op);
EngineError partition_updater_estimate(PartitionUpdater* updater, uint32_t* out_backup, uint32_t* out_ram);
EngineError file_item_needs_estimate(PartitionUpdater* updater, const FileItem* item, uint8_t* out_flag);
EngineError partition_updater_read_header(PartitionUpdater* updater, uint32_t delta_offset, uint32_t* words);
EngineError partition_updater_scout_items(PartitionUpdater* updater);
// CRC-32 of [address, address + length) of the source image, read through
// a buffer of the free installer RAM in pieces that never cross a block.
EngineError backup_range_sig(uint32_t address, uint32_t length, uint32_t block_size, uint32_t* out_sig);
