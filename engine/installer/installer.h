// The delta engine's public entry and the installer run: parameter checks,
// the allocators over the engine RAM and its test, recognition of a
// deployment package or a single compatibility-mode delta, and the
// partition records with their handler objects.
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/installer/partition_record.h"
#include "engine/installer/update_params.h"

struct FsUpdateContext;
struct DpReader;

// The caller's block with the two words the installer appends.
struct InstallerParams {
  UpdateParams p;
  uint32_t recreation_word8;
  uint32_t recreation_word9;
};

// One engine run. 0 for success (also for a package with nothing for this
// selection), else the first failure. A single non-package delta always
// fails with ENGINE_ERR_PORT_UNAVAILABLE. What survives a power cut is the
// image core's business: a new call with the same parameters resumes.
EngineError installer_entry(UpdateParams* params);
EngineError installer_start(UpdateParams* params);
// The short form {delta path, recreation word 8, word 9, RAM start, RAM size}.
EngineError installer_start_short(const uint32_t* block, const void* delta_path);
EngineError installer_update(InstallerParams* params);

uint32_t kri_version();
uint32_t kri_scout_version();
constexpr const char* ENGINE_VERSION_TEXT = "6,2,29,19";

EngineError engine_set_mode(uint32_t op, const void* delta_path, uint32_t ignored);
void engine_reset_globals();
EngineError fsu_alloc_result(uint32_t* out, uint32_t size);

EngineError installer_check_params(InstallerParams* params);
EngineError installer_check_package(const void* delta_path, uint32_t flag);
EngineError installer_add_recreation_partition(InstallerParams* params, UpdatePartitionEntry** out_array,
                                               uint32_t* out_count);
EngineError installer_alloc_partition_records(uint32_t count, PartitionHandlerRecord** out);
EngineError installer_mark_delta_partitions(InstallerParams* params, uint32_t* out_any,
                                            PartitionHandlerRecord* records, uint32_t count, DpReader* reader);
EngineError installer_init_partitions(PartitionHandlerRecord* records, uint32_t count, InstallerParams* params);
EngineError installer_check_partition_type(PartitionHandlerRecord* record);
EngineError installer_new_handlers(PartitionHandlerRecord* record);
EngineError installer_check_update_mode(PartitionHandlerRecord* records, uint32_t count, uint8_t kind);
EngineError installer_init_recovery(PartitionHandlerRecord* records, uint32_t count, FsUpdateContext* context);
EngineError installer_run_compat_mode(InstallerParams* params);
EngineError installer_return_partitions(InstallerParams* params, UpdatePartitionEntry* array, uint32_t count);

// Resume position of the file-system update; zeroed by the run reset.
extern int32_t FsResumePosition;
