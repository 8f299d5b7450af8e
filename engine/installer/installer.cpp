/*
 * Carries one delta installation from the caller's parameter block to the image core or the
 * file-update run. installer_update is the spine: it checks the parameters, lays the region
 * allocator over the engine RAM, validates the package, then either runs a single delta directly
 * or builds one record per partition and hands them to fsu_setup and fsu_run. The steps share the
 * InstallerParams block, whose op and partition list they may rewrite, and globals such as
 * EngineModeFlags and wdxG.flags, which is why the reset comes first. Records are mapped and
 * marked for deltas before their handlers are created, and the recovery check relies on those
 * handlers.
 */
#include "engine/installer/installer.h"

#include "board/platform/mem_ops.h"
#include "engine/engine_addr.h"
#include "engine/fsupdate/fs_update.h"
#include "engine/image/delta_header.h"
#include "board/platform/le_bytes.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/deployment_package.h"
#include "engine/installer/engine_defaults.h"
#include "engine/installer/handlers.h"
#include "engine/installer/installer_alloc.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/progress.h"
#include "engine/installer/wstr.h"

namespace {

constexpr uint32_t kCheckBufferSize = 4096;

// Returned by reference, so that region_init and the assignment in installer_check_package change
// the global allocator itself.
RegionAllocator& imal() { return QDPIGlobalResources::mal; }


// INSTALLER_OP_AS_UPDATE needs no entry here, because installer_check_params turns it into
// INSTALLER_OP_UPDATE before asking.
bool op_accepted(uint32_t op) {
  return op == 0 || op == 1 || op == 2 || op == 3 || op == INSTALLER_OP_RESULT_ONLY || op == INSTALLER_OP_DIR_ONLY;
}

}  // namespace

uint32_t kri_version() { return KRI_VERSION; }
uint32_t kri_scout_version() { return KRI_SCOUT_VERSION; }

// Replaces the whole flag word instead of adding to it, so each call drops what an earlier one
// set. The third argument is ignored.
EngineError engine_set_mode(uint32_t op, const void* delta_path, uint32_t) {
  EngineModeFlags = op == INSTALLER_OP_DRY_RUN ? MODE_NO_FLASH_WRITES : 0;
  if (delta_path) EngineModeFlags |= MODE_DELTA_FROM_FILE;
  return ENGINE_OK;
}

// Leaves wdxG.handle and PortUserData alone; installer_update stores both just before calling
// this. It must run before the package's option words are merged into wdxG.flags.
void engine_reset_globals() {
  EngineModeFlags = 0;
  PortVariant = PORT_VARIANT_NONE;
  DeltaBaseOffset = 0;
  BackupTraceSize = 0;
  FsResumePosition = 0;
  progress_reset(&ProgressRecord);
  // The package's option words are ORed in afresh by every run; the
  // previous run's must not survive in the image core's flags.
  wdxG.flags = 0;
}

// Takes the space from the end of the region, the opposite end from region_allocate. On failure
// *out is 0, since address 0 stands for no memory.
EngineError fsu_alloc_result(uint32_t* out, uint32_t size) {
  *out = region_allocate_from_end(&imal(), size);
  return *out ? ENGINE_OK : ENGINE_ERR_NO_MEMORY;
}

EngineError installer_entry(UpdateParams* params) { return installer_start(params); }

// Works on a copy of the block, so a rewritten op or a swapped partition pointer does not show in
// the caller's block. The copy still points at the caller's partition array and result words, so
// has_delta marks and results do reach the caller.
EngineError installer_start(UpdateParams* params) {
  InstallerParams own{};
  own.p = *params;
  own.recreation_word8 = 0;
  own.recreation_word9 = 0;
  return installer_update(&own);
}

// Builds a full block with no partitions from the short form. block[0] is not read, as the path
// arrives as its own argument, and the result address and size land in locals that are dropped on
// return.
EngineError installer_start_short(const uint32_t* block, const void* delta_path) {
  uint32_t result_address = 0, result_size = 0;
  static const uint32_t kIdList[1] = {0};
  InstallerParams own{};
  own.p.op = 0;
  own.p.ram_start = block[3];
  own.p.ram_size = block[4];
  own.p.result_address = &result_address;
  own.p.result_size = &result_size;
  own.p.id_list = kIdList;
  own.p.id_count = 1;
  own.p.kind = 1;
  own.p.delta_path = delta_path;
  own.recreation_word8 = block[1];
  own.recreation_word9 = block[2];
  return installer_update(&own);
}

// Rewrites the op in place, so later steps meet only the normalised value. It runs before the
// allocator exists and therefore must not allocate.
EngineError installer_check_params(InstallerParams* ip) {
  UpdateParams& p = ip->p;
  if (p.op == INSTALLER_OP_AS_UPDATE) {
    p.op = INSTALLER_OP_UPDATE;
  } else if (!op_accepted(p.op)) {
    VN_ERROR(ENGINE_ERR_ILLEGAL_OP, "Illegal operation parameter 0x%x\n", p.op);
    return ENGINE_ERR_ILLEGAL_OP;
  }
  // One partition with fs_type 6, 8 or 9 is enough to permit a delta path for the whole run.
  bool fs_partition = false;
  for (uint32_t i = 0; i < p.partition_count; ++i) {
    uint8_t t = p.partitions[i].fs_type;
    fs_partition |= t == 6 || t == 8 || t == 9;
  }
  if (!fs_partition && p.delta_path) {
    VN_ERROR(ENGINE_ERR_DELTA_PATH, "Delta path must be null in a non file-system update\n");
    return ENGINE_ERR_DELTA_PATH;
  }
  // Without a partition there is no sector size to measure the backup buffers against.
  if (p.partition_count == 0) return ENGINE_OK;
  // The first partition's sector size is the measure for every backup buffer. With 0x20000, a
  // buffer at 0x60000 passes and one at 0x50000 leaves 0x10000 and is refused. A sector size of 0
  // is tested first to avoid dividing by it, and matters only when there are buffers.
  const uint32_t sector = p.partitions[0].sector_size;
  for (uint32_t i = 0; i < p.num_buff; ++i)
    if (sector == 0 || p.bckbuffer[i] % sector != 0) return ENGINE_ERR_BACKUP_ALIGNMENT;
  return ENGINE_OK;
}

// Validates the package under the mode flags of op 0 and puts the previous flags back on success.
// installer_update passes the first partition's sector size as flag. A delta file is opened and
// closed again here, so the run has to open it anew.
EngineError installer_check_package(const void* delta_path, uint32_t flag) {
  const uint32_t saved = EngineModeFlags;
  engine_set_mode(0, delta_path, 0);
  EngineError err = ENGINE_OK;
  if (delta_path && (err = InitDeltaFromFile(delta_path)) != ENGINE_OK) return err;
  // A sector size of 1 asks for the check to run in 4096 bytes of its own;
  // the allocator over the engine RAM is put back for the later steps.
  const RegionAllocator kept = imal();
  // A copy by value: restoring it undoes both the region_init and the 4096-byte allocation below.
  if (flag == 1) {
    uint32_t own = region_allocate_from_end(&imal(), kCheckBufferSize);
    if (own == 0) return ENGINE_ERR_NO_MEMORY;
    region_init(&imal(), own, kCheckBufferSize);
  }
  err = dp_validate();
  // Restored before the result is looked at, so a failed validation also leaves the full allocator
  // in place.
  if (flag == 1) imal() = kept;
  if (err != ENGINE_OK) return err;
  if (delta_path && (err = CloseDeltaFromFile()) != ENGINE_OK) return err;
  EngineModeFlags = saved;
  return ENGINE_OK;
}

// Moves the partition list into engine RAM with one extra entry at its end: two caller entries
// become an array of three, the new one at index 2. The caller's array and count are handed out
// first, because installer_return_partitions needs them to undo the swap.
EngineError installer_add_recreation_partition(InstallerParams* ip, UpdatePartitionEntry** out_array,
                                               uint32_t* out_count) {
  UpdateParams& p = ip->p;
  *out_array = p.partitions;
  *out_count = p.partition_count;
  const uint32_t n = p.partition_count;
  uint32_t a = installer_alloc_high((n + 1) * sizeof(UpdatePartitionEntry), alignof(UpdatePartitionEntry));
  // Each allocation is tried only if the one before it succeeded, so testing the last address
  // covers all four. The name has 23 characters and takes 48 of its 50 bytes with the terminator;
  // name2 holds just a terminator.
  uint32_t name = a ? region_allocate_from_end(&imal(), 50) : 0;
  uint32_t name2 = name ? region_allocate_from_end(&imal(), 2) : 0;
  uint32_t mount = name2 ? region_allocate_from_end(&imal(), 6) : 0;
  if (mount == 0) return ENGINE_ERR_NO_MEMORY;
  UpdatePartitionEntry* array = eng_ptr<UpdatePartitionEntry>(a);
  // Copies the entries only; the strings they point to remain the caller's.
  for (uint32_t i = 0; i < n; ++i) array[i] = p.partitions[i];
  wstr_from_ascii(eng_ptr<uint16_t>(name), "cab_recreation_prt_name");
  eng_ptr<uint16_t>(name2)[0] = 0;
  wstr_from_ascii(eng_ptr<uint16_t>(mount), "/");
  UpdatePartitionEntry& e = array[n];
  mem_set(&e, 0, sizeof e);
  e.name = eng_ptr<uint16_t>(name);
  e.name2 = eng_ptr<uint16_t>(name2);
  e.sector_size = 0x20000;
  e.block_size = 0x20000;
  e.start = 0;
  // 0x1000000 bytes at 0x20000 per sector make 128 sectors.
  e.size = 0x1000000;
  e.mount_path = eng_ptr<uint16_t>(mount);
  // Words 8 and 9 come from the block's appended words; both are 0 here.
  e.text_a = ip->recreation_word8 ? eng_ptr<uint16_t>(ip->recreation_word8) : nullptr;
  e.text_b = ip->recreation_word9 ? eng_ptr<uint16_t>(ip->recreation_word9) : nullptr;
  e.kind = PARTITION_KIND_FILE_SYSTEM;
  e.fs_type = 11;
  e.rom_type = 2;
  e.compression_type = 2;
  e.has_delta = 0;
  // From here on the later steps mark the copy, and the caller's array stays as it was until
  // installer_return_partitions.
  p.partitions = array;
  p.partition_count = n + 1;
  return ENGINE_OK;
}

EngineError installer_alloc_partition_records(uint32_t count, PartitionHandlerRecord** out) {
  *out = nullptr;
  // Keeps the byte count below from wrapping in 32 bits, which would yield an array too small for
  // the loop.
  if (count > 0xFFFFFFFFu / sizeof(PartitionHandlerRecord)) return ENGINE_ERR_NO_MEMORY;
  uint32_t a = installer_alloc_high(count * sizeof(PartitionHandlerRecord), alignof(PartitionHandlerRecord));
  // A count of 0 may give address 0 and still succeeds, as no record is then touched.
  if (a == 0 && count) return ENGINE_ERR_NO_MEMORY;
  PartitionHandlerRecord* records = eng_ptr<PartitionHandlerRecord>(a);
  for (uint32_t i = 0; i < count; ++i) {
    PartitionHandlerRecord& r = records[i];
    // The region hands out raw memory, so each field is set by hand. The handler pointers stay
    // null for a partition without a delta.
    r.handler = nullptr;
    r.updater = nullptr;
    r.rom = nullptr;
    r.compression = nullptr;
    r.attributes = nullptr;
    r.blobs = nullptr;
    r.helper = nullptr;
    mem_set(&r.entry, 0, sizeof r.entry);
    r.update_mode = 0;
    r.resume_state = 0;
    r.fs_word = 0;
    r.index = 0;
    r.device_index = 0;
    r.names_differ = 0;
  }
  *out = records;
  return ENGINE_OK;
}

// Asks the package which partitions it has a delta for, using one scratch byte per record. Flags
// 0, 1, 0 mark only the second partition and set *out_any to 1.
EngineError installer_mark_delta_partitions(InstallerParams* ip, uint32_t* out_any, PartitionHandlerRecord* records,
                                            uint32_t count, DpReader* reader) {
  *out_any = 0;
  uint32_t flags = region_allocate(&imal(), count);
  if (flags == 0 && count) return ENGINE_ERR_NO_MEMORY;
  uint8_t* f = eng_ptr<uint8_t>(flags);
  EngineError err = dp_mark_partitions(reader, f, count, records);
  if (err != ENGINE_OK) return err;
  for (uint32_t i = 0; i < count; ++i) {
    // Written to the record and to the parameter entry alike, since installer_init_partitions
    // copies the entry over the record again.
    records[i].entry.has_delta = f[i];
    ip->p.partitions[i].has_delta = f[i];
    if (f[i]) *out_any = 1;
  }
  region_release_start(&imal(), flags);
  return ENGINE_OK;
}

// Chooses the update mode from the partition kind. An image partition gets UPDATE_MODE_IMAGE, and
// file-system and invalid kinds end the run with an error.
EngineError installer_check_partition_type(PartitionHandlerRecord* r) {
  const UpdatePartitionEntry& e = r->entry;
  switch (e.kind) {
    case PARTITION_KIND_IMAGE:
      r->update_mode = UPDATE_MODE_IMAGE;
      return ENGINE_OK;
    case PARTITION_KIND_FILE_SYSTEM: {
      const uint32_t t = e.fs_type;
      if (t == 0) return ENGINE_ERR_UNSUPPORTED_PARTITION;
      if (t == 3 || t == 5 || t > 11) {
        VN_ERROR(ENGINE_ERR_FS_TYPE, "Invalid partition file system type 0x%x\n", t);
        return ENGINE_ERR_FS_TYPE;
      }
      VN_ERROR(ENGINE_ERR_UNSUPPORTED_PARTITION, "(Internal) 0x%x\n", t);
      return ENGINE_ERR_UNSUPPORTED_PARTITION;
    }
    case PARTITION_KIND_INVALID:
      VN_ERROR(ENGINE_ERR_UNSUPPORTED_PARTITION, "(Internal) 0x%x\n", static_cast<uint32_t>(e.fs_type));
      return ENGINE_ERR_UNSUPPORTED_PARTITION;
    // Any other kind may stand in the table, but only without a delta: installer_new_handlers
    // refuses UPDATE_MODE_NONE.
    default:
      r->update_mode = UPDATE_MODE_NONE;
      return ENGINE_OK;
  }
}

// Creates the set of handler objects for one partition that has a delta. It reads update_mode, so
// installer_check_partition_type must have run on the record.
EngineError installer_new_handlers(PartitionHandlerRecord* r) {
  const UpdatePartitionEntry& e = r->entry;
  if (r->update_mode != UPDATE_MODE_IMAGE) {
    VN_ERROR(ENGINE_ERR_PORT_UNAVAILABLE, "(Internal) 0x%x", static_cast<uint32_t>(r->update_mode));
    return ENGINE_ERR_PORT_UNAVAILABLE;
  }
  r->updater = installer_new_object<FotaPartitionUpdater>();
  // If one object cannot be allocated, the next is not attempted and stays null, so the test of
  // the last pointer covers the chain.
  r->helper = r->updater ? installer_new_object<FotaUpdateHelper>() : nullptr;
  if (r->helper == nullptr) return ENGINE_ERR_NO_MEMORY;

  if (e.kind == PARTITION_KIND_IMAGE) {
    r->handler = installer_new_object<FotaPartitionHandler>();
    r->attributes = r->handler ? installer_new_object<FotaAttributeHandler>() : nullptr;
    r->blobs = r->attributes ? installer_new_object<FotaBlobHandler>() : nullptr;
    if (r->blobs == nullptr) return ENGINE_ERR_NO_MEMORY;
  } else if (e.kind == PARTITION_KIND_INVALID) {
    VN_ERROR(ENGINE_ERR_PARTITION_KIND_2, "(Internal)\n");
    return ENGINE_ERR_PARTITION_KIND_2;
  } else {
    VN_ERROR(ENGINE_ERR_PARTITION_TYPE, "Invalid partition type 0x%x\n", static_cast<uint32_t>(e.kind));
    return ENGINE_ERR_PARTITION_TYPE;
  }

  if (e.kind == PARTITION_KIND_IMAGE) {
    r->rom = installer_new_object<FotaRomHandler>();
    if (r->rom == nullptr) return ENGINE_ERR_NO_MEMORY;
  } else if (e.kind == PARTITION_KIND_FILE_SYSTEM || e.kind == PARTITION_KIND_INVALID) {
    VN_ERROR(ENGINE_ERR_ROM_TYPE, "Invalid ROM Type 0x%x\n", static_cast<uint32_t>(e.rom_type));
    return ENGINE_ERR_ROM_TYPE;
  } else {
    VN_ERROR(ENGINE_ERR_PARTITION_TYPE, "Invalid partition type 0x%x\n", static_cast<uint32_t>(e.kind));
    return ENGINE_ERR_PARTITION_TYPE;
  }

  if (e.compression_type != 2) {
    VN_ERROR(ENGINE_ERR_COMPRESSION_TYPE, "Invalid compression type 0x%x\n", static_cast<uint32_t>(e.compression_type));
    return ENGINE_ERR_COMPRESSION_TYPE;
  }
  r->compression = installer_new_object<FotaCompressionHandler>();
  return r->compression ? ENGINE_OK : ENGINE_ERR_NO_MEMORY;
}

// Fills each record from the parameter entry and keeps the has_delta mark already in the record.
// The type check covers partitions without a delta too, so one unsupported entry stops the run,
// while handlers are made only where a delta exists.
EngineError installer_init_partitions(PartitionHandlerRecord* records, uint32_t count, InstallerParams* ip) {
  for (uint32_t i = 0; i < count; ++i) {
    PartitionHandlerRecord& r = records[i];
    const uint32_t has_delta = r.entry.has_delta;
    r.entry = ip->p.partitions[i];
    r.entry.has_delta = has_delta;
    EngineError err = installer_check_partition_type(&r);
    if (err != ENGINE_OK) return err;
    if (r.entry.has_delta && (err = installer_new_handlers(&r)) != ENGINE_OK) return err;
  }
  return ENGINE_OK;
}

EngineError installer_check_update_mode(PartitionHandlerRecord* records, uint32_t count, uint8_t kind) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!records[i].entry.has_delta) continue;
    EngineError err = installer_check_self_update(&records[i], kind);
    if (err != ENGINE_OK) return err;
  }
  return ENGINE_OK;
}

// Must follow installer_init_partitions, because it calls the updater of each record it finds with
// a delta.
EngineError installer_init_recovery(PartitionHandlerRecord* records, uint32_t count, FsUpdateContext* c) {
  c->count = static_cast<int32_t>(count);
  for (uint32_t i = 0; i < count; ++i)
    if (records[i].entry.has_delta && records[i].updater->needs_recovery()) break;
  bool refused = count == 0;
  for (uint32_t i = 0; i < count && !refused; ++i) {
    const PartitionHandlerRecord& r = records[i];
    // All four conditions must hold for a refusal; a delta partition whose fs_type is 0, for
    // instance, passes.
    refused = r.entry.has_delta && r.update_mode != UPDATE_MODE_SELF && r.entry.kind != 0 && r.entry.fs_type != 0;
  }
  if (refused) {
    VN_ERROR(ENGINE_ERR_NO_RESUME_STORE, "Need at least one from temporary folder or back buffers\n");
    return ENGINE_ERR_NO_RESUME_STORE;
  }
  c->recovery = installer_new_object<DummyRecoveryManager>();
  if (c->recovery == nullptr) return ENGINE_ERR_NO_MEMORY;
  VN_STEP("Setting Dummy recovery manager\n");
  return ENGINE_OK;
}

// Applies a lone delta straight through the image core, without records, handlers or a recovery
// manager. It runs before NumBuff and BackupBlockList are set, so the backup list goes along as
// arguments.
EngineError installer_run_compat_mode(InstallerParams* ip) {
  UpdateParams& p = ip->p;
  if (p.partition_count != 1) {
    VN_ERROR(ENGINE_ERR_COMPAT_PARTITIONS, "Compatibility mode FOTA delta can be used only with a single partition\n");
    return ENGINE_ERR_COMPAT_PARTITIONS;
  }
  p.partitions[0].has_delta = 1;
  PortVariant = PORT_VARIANT_COMPAT;
  const uint32_t resume[3] = {0, 0, 0};
  return update_image(p.user_data, p.partitions[0].start, p.partitions[0].size, p.ram_start, p.ram_size, 0, 0,
                      p.bckbuffer, p.num_buff, p.op, UPDATE_RESUME_BLOCK_SIZE, resume);
}

// Undoes installer_add_recreation_partition. The entries are copied back while ip still points at
// the engine's array, so the has_delta marks reach the caller; the added entry lies beyond count
// and is left out.
EngineError installer_return_partitions(InstallerParams* ip, UpdatePartitionEntry* array, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) array[i] = ip->p.partitions[i];
  ip->p.partition_count = count;
  ip->p.partitions = array;
  return ENGINE_OK;
}

EngineError installer_update(InstallerParams* ip) {
  UpdateParams& p = ip->p;
  wdxG.handle = p.user_data;
  PortUserData = p.user_data;
  const bool path_given = p.delta_path != nullptr;
  engine_reset_globals();
  EngineError err = installer_check_params(ip);
  if (err != ENGINE_OK) return err;
  mal_create(p.ram_start, p.ram_size);
  if ((err = check_memory()) != ENGINE_OK) return err;
  // Comes only after check_memory has accepted the RAM, so this run allocates nothing through
  // imal() before the test.
  region_init(&imal(), p.ram_start, p.ram_size);
  VN_STEP("Initialized QDPIGlobalResources::mal, ram_size = 0x%x\n", p.ram_size);
  // Reads partitions[0] only when there is one. The value doubles as the flag of
  // installer_check_package, where only 1 has a special effect.
  const uint32_t sector0 = p.partition_count ? p.partitions[0].sector_size : 0;
  if ((err = installer_check_package(p.delta_path, sector0)) != ENGINE_OK) return err;
  // The package check ran with the flags of op 0; the mode of the real op takes effect from here.
  engine_set_mode(p.op, p.delta_path, p.mode_argument);
  ImageByteOrder = 1;
  if (path_given && (err = InitDeltaFromFile(p.delta_path)) != ENGINE_OK) return err;

  // Inverted sense: zero means a deployment package, non-zero a single delta.
  uint32_t not_package = 1;
  if ((err = dp_is_package(&not_package)) != ENGINE_OK) return err;
  if (not_package) {
    err = installer_run_compat_mode(ip);
    if (path_given) {
      const EngineError closed = CloseDeltaFromFile();  // the run's failure stays first
      if (err == ENGINE_OK) err = closed;
    }
    return err;
  }

  uint32_t first_offset = 0;
  err = port_call_locate_component(0, &first_offset, p.id_list, p.id_count, p.kind);
  if (err == ENGINE_ERR_NO_COMPONENT) return ENGINE_OK;  // nothing in the package for this selection
  if (err != ENGINE_OK) return err;
  // The read below ends at first_offset + 84 + 8. The highest offset let through, 0xFFFFFFA3, ends
  // at 0xFFFFFFFF, so the sum cannot wrap.
  if (first_offset > 0xFFFFFFFFu - 92) return ENGINE_ERR_CORRUPT_DATA;
  uint8_t words[8];
  if ((err = delta_fetch(nullptr, words, first_offset + 84, sizeof words)) != ENGINE_OK) return err;
  // Two little-endian option words are merged, so 0x1 and 0x4 would add 0x5 to the flags.
  wdxG.flags |= get_le32(words);
  wdxG.flags |= get_le32(words + 4);

  NumBuff = p.num_buff;
  BackupBlockList = p.bckbuffer;
  DpReader reader{};
  if ((err = dp_open(&reader, p.id_list, p.id_count, p.kind)) != ENGINE_OK) return err;
  uint32_t recreation = 0;
  UpdatePartitionEntry* caller_array = p.partitions;
  uint32_t caller_count = p.partition_count;
  if ((err = dp_wants_recreation_partition(&reader, &recreation)) != ENGINE_OK) return err;
  if (recreation && (err = installer_add_recreation_partition(ip, &caller_array, &caller_count)) != ENGINE_OK)
    return err;
  PartitionHandlerRecord* records = nullptr;
  // Read after the recreation step, so that an added entry gets a record too.
  const uint32_t count = p.partition_count;
  if ((err = installer_alloc_partition_records(count, &records)) != ENGINE_OK) return err;
  if ((err = dp_map_partitions(&reader, p.partitions, records, count)) != ENGINE_OK) return err;
  uint32_t any = 0;
  if ((err = installer_mark_delta_partitions(ip, &any, records, count, &reader)) != ENGINE_OK) return err;
  if ((err = dp_check_versions(&reader, p.op & 0xFF)) != ENGINE_OK) return err;

  FsUpdateContext context{};
  context.items.count = 0;
  context.items.key = 0;
  // A package with no delta for these partitions is a success with an empty result, and no
  // handlers are created.
  if (!any) {
    if ((err = fsu_no_partition(&context)) != ENGINE_OK) return err;
    *p.result_address = 0;
    *p.result_size = 0;
    return path_given ? CloseDeltaFromFile() : ENGINE_OK;
  }
  VN_STEP("before init partition\n");
  if ((err = installer_init_partitions(records, count, ip)) != ENGINE_OK) return err;
  if ((err = installer_check_update_mode(records, count, p.kind)) != ENGINE_OK) return err;
  if ((err = installer_init_recovery(records, count, &context)) != ENGINE_OK) return err;
  err = fsu_setup(&context, static_cast<int32_t>(count), records, p.filter_count, p.filter, p.mode ? 1 : 0,
                  p.temp_dir, p.result_address, p.result_size, p.id_list, p.id_count, p.kind,
                  static_cast<uint8_t>(p.op));
  if (err == ENGINE_OK) err = fsu_run(&context);
  // Closing the file and returning the partition list happen after a failed update too, and the
  // first error is the one reported.
  if (path_given) {
    EngineError closed = CloseDeltaFromFile();
    if (err == ENGINE_OK) err = closed;
  }
  if (recreation) {
    EngineError returned = installer_return_partitions(ip, caller_array, caller_count);
    if (err == ENGINE_OK) err = returned;
  }
  return err;
}
