/*
 * Drives the file-system part of an update over an array of partition records. fsu_setup must
 * succeed first: it fills the context, starts the recovery manager and allocates the shared
 * buffers. fsu_run then finds the partition to resume at, merges the file lists, scouts, plans,
 * updates files and directories partition by partition, and writes a result word. The context's
 * resume_index and each record's resume_state decide which steps an interrupted run repeats or
 * skips. An error ends the run at once and goes back to the caller.
 */
#include "engine/fsupdate/fs_update.h"

#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"
#include "engine/installer/deployment_package.h"
#include "engine/installer/handlers.h"
#include "engine/installer/installer.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/progress.h"
#include "engine/installer/wstr.h"

// These globals hold engine addresses and sizes, not host pointers; go through eng_ptr to reach
// the memory. fsu_setup fills them anew for each run.
uint32_t FsWorkBuffer;
uint32_t FsPartitionRangeCount;
uint32_t FsPartitionRangeTable;
uint32_t FsSpareBlock[3];
// -1 means no stored position. fsu_before_file_update sets it just before each partition's file
// update.
int32_t FsResumePosition;

namespace {

PartitionHandlerRecord& rec(FsUpdateContext* c, int32_t i) { return c->records[i]; }
bool has_delta(FsUpdateContext* c, int32_t i) { return rec(c, i).entry.has_delta != 0; }

}  // namespace

// c->recovery must be set before this call, as it is used here but not assigned. The context keeps
// the pointers it is given, so records, filter, temp_dir and the id list must stay alive for the
// whole run.
EngineError fsu_setup(FsUpdateContext* c, int32_t count, PartitionHandlerRecord* records, uint32_t filter_count,
                      const uint16_t* filter, uint8_t mode, const uint16_t* temp_dir, uint32_t* result_address,
                      uint32_t* result_size, const uint32_t* id_list, uint32_t id_count, uint8_t kind, uint8_t op) {
  c->mode = mode;
  c->count = count;
  c->records = records;
  c->filter_count = filter_count;
  c->filter = filter;
  c->temp_dir = temp_dir;
  c->result_address = result_address;
  c->result_size = result_size;
  c->op = op;
  c->total_work = 0;
  c->flags = 0;
  c->spare = 0;
  c->temp_dir_partition = -1;
  // The search reads temp_dir, records and count from the context, so it has to follow the
  // assignments above. A null directory skips it and leaves the partition at -1.
  if (temp_dir) {
    EngineError err = fsu_find_temp_dir_partition(c, &c->temp_dir_partition);
    if (err != ENGINE_OK) return err;
  }
  c->kind = kind;
  c->id_count = id_count;
  c->id_list = id_list;
  c->resume_index = 0;
  uint32_t sig = 0;
  EngineError err = dp_signature(&sig);
  if (err != ENGINE_OK) return err;
  err = c->recovery->init(c, sig, id_list, id_count, kind);
  if (err != ENGINE_OK) return err;

  // The first pass finds the largest sector size and counts the table entries, so that both
  // allocations can be made once with their final sizes.
  uint32_t largest = 0, ranges = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (!has_delta(c, i)) continue;
    PartitionHandlerRecord& r = rec(c, i);
    r.fs_word = 0;
    partition_names_differ(r.entry.text_a, r.entry.text_b, &r.names_differ);
    r.resume_state = 0;
    if (r.entry.sector_size > largest) largest = r.entry.sector_size;
    if (r.entry.rom_type != 2 && r.entry.rom_type != 3) ++ranges;
  }
  FsPartitionRangeCount = ranges;
  FsWorkBuffer = region_allocate_from_end(&QDPIGlobalResources::mal, largest);
  FsPartitionRangeTable =
      FsWorkBuffer ? region_allocate_from_end(&QDPIGlobalResources::mal, ranges * sizeof(FsPartitionRange)) : 0;
  // A failed first allocation sets the table address to 0 without trying the second, so this one
  // test covers both.
  if (FsWorkBuffer == 0 || FsPartitionRangeTable == 0) {
    VN_ERROR(ENGINE_ERR_NO_MEMORY, "Cannot allocate RAM\n");
    return ENGINE_ERR_NO_MEMORY;
  }
  FsPartitionRange* table = eng_ptr<FsPartitionRange>(FsPartitionRangeTable);
  uint32_t k = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (!has_delta(c, i)) continue;
    const PartitionHandlerRecord& r = rec(c, i);
    // Must match the condition that counted ranges above; a looser test here would write past the
    // end of the table.
    if (r.entry.rom_type == 2 || r.entry.rom_type == 3) continue;
    table[k++] = FsPartitionRange{static_cast<uint32_t>(i), r.entry.start, r.entry.size};
  }
  region_take_block(FsSpareBlock, NumBuff, largest);
  return ENGINE_OK;
}

EngineError fsu_write_result(FsUpdateContext* c) {
  *c->result_size = 4;
  uint32_t block = 0;
  EngineError err = fsu_alloc_result(&block, 4);
  if (err != ENGINE_OK) return err;
  *c->result_address = block;
  // The result is one word stored byte by byte in little-endian order, which fits the size of 4
  // given above whatever the byte order of the build.
  put_le32(eng_ptr<uint8_t>(block), FSU_RESULT_WORD);
  return ENGINE_OK;
}

// Moves progress from 0 straight to 100, so a run with nothing to do still reports completion.
EngineError fsu_no_partition(FsUpdateContext*) {
  EngineError err = progress_set_range(&ProgressRecord, 0, 100, 0);
  if (err != ENGINE_OK) return err;
  VN_Trace(PortUserData, "\nVN_Trace message ==> No partition to update on the handset\n");
  return progress_set_range(&ProgressRecord, 100, 100, 0);
}

bool fsu_partition_selected(const FsUpdateContext* c, uint32_t number) {
  // 0xFFFF is selected whatever the filter holds. For other numbers an empty filter selects
  // nothing.
  if (number == 0xFFFF) return true;
  for (uint32_t i = 0; i < c->filter_count; ++i)
    if (c->filter[i] == number) return true;
  return false;
}

// Looking at record 0 is enough when the index is 0, since a later resume partition makes the
// index positive. fsu_run also relies on the index: once it finishes partition 0 and clears its
// state, index 1 still marks the run as a recovery run.
bool fsu_is_recovery_run(const FsUpdateContext* c) {
  return c->resume_index > 0 || (c->count > 0 && c->records[0].resume_state != 0);
}

// The first partition with a nonzero flag is the one to resume. If there is none, the answer is
// the one after the last partition of type 2: with three partitions of types 2, 2, 0 it is 2, with
// 2, 2, 2 it is 3, equal to the count, and with no type 2 it is 0.
EngineError fsu_find_resume_partition(FsUpdateContext* c, RecoveryManager* m, int32_t* out_index) {
  int32_t last_finished = -1;
  for (int32_t i = 0; i < c->count; ++i) {
    uint8_t flag = 0, type = 0;
    EngineError err = m->partition_state(static_cast<uint32_t>(i), &flag, &type);
    if (err != ENGINE_OK) return err;
    rec(c, i).resume_state = flag;
    if (flag) {
      *out_index = i;
      return ENGINE_OK;
    }
    if (type == 2) last_finished = i;
  }
  *out_index = last_finished + 1;
  return ENGINE_OK;
}

EngineError fsu_run(FsUpdateContext* c) {
  // This operation returns before the recovery manager is touched, so it leaves the stored run
  // state alone.
  if (c->op == static_cast<uint8_t>(INSTALLER_OP_RESULT_ONLY)) {
    EngineError err = fsu_write_result(c);
    if (err == ENGINE_OK) port_call_progress(nullptr, 100);
    return err;
  }
  RecoveryManager* m = c->recovery;
  EngineError err = m->begin_run();
  if (err != ENGINE_OK) return err;
  err = fsu_find_resume_partition(c, m, &c->resume_index);
  if (err != ENGINE_OK) return err;
  // Holds when all partitions are finished and also when there are none. The run is still ended
  // and its result written below.
  if (c->resume_index >= c->count) {
    err = fsu_no_partition(c);
    if (err != ENGINE_OK) return err;
  } else {
    PartitionHandlerRecord& r = rec(c, c->resume_index);
    if (r.resume_state == 3 && r.handler) {
      // The partition's file update finished before; only its final step is due.
      if ((err = m->begin_phase(1)) != ENGINE_OK) return err;
      // The handler is initialised here because this path comes before the merge and update steps;
      // slot 6 follows on the prepared handler.
      if ((err = call_handler_init(&r, c->mode)) != ENGINE_OK) return err;
      if ((err = call_handler_slot6(&r, c->flags)) != ENGINE_OK) return err;
      m->partition_done(static_cast<uint32_t>(c->resume_index));
      // Clearing the state and stepping the index on makes the remaining partitions go through the
      // normal path below without repeating this one.
      r.resume_state = 0;
      c->resume_index += 1;
      if ((err = m->end_phase(1)) != ENGINE_OK) return err;
      if (c->resume_index >= c->count) {
        m->all_done();
        return ENGINE_OK;
      }
    }
    err = fsu_merge_and_update(c);
    if (err != ENGINE_OK) return err;
  }
  err = m->end_run();
  if (err != ENGINE_OK) return err;
  return fsu_write_result(c);
}

EngineError fsu_merge_and_update(FsUpdateContext* c) {
  VN_STEP("Performing merge files\n");
  EngineError err = fsu_merge_files(c);
  // A missing component is accepted: the run goes on with whatever items the merge left.
  if (err != ENGINE_OK && err != ENGINE_ERR_NO_COMPONENT) return err;
  for (int32_t i = 0; i < c->count; ++i) {
    if (!has_delta(c, i)) continue;
    PartitionHandlerRecord& r = rec(c, i);
    // The scout, preprocess and update steps call these updaters, so each partition with a delta
    // needs its updater initialised before any of them.
    err = r.updater->init(c, &r.entry, r.helper);
    if (err != ENGINE_OK) return err;
  }
  if (c->op == INSTALLER_OP_NO_SCOUT || c->op == static_cast<uint8_t>(INSTALLER_OP_DIR_ONLY)) {
    VN_Trace(PortUserData, "\nVN_Trace message ==> Skipping scout step \n");
  } else {
    err = fsu_scout(c, c->op);
    if (err != ENGINE_OK) return err;
    // A scout-only run ends here, before anything is planned or updated.
    if (c->op == INSTALLER_OP_ONLY_SCOUT) return progress_set_range(&ProgressRecord, 100, 100, 0);
  }
  if ((err = fsu_plan_new_memory(c)) != ENGINE_OK) return err;
  if ((err = fsu_update(c)) != ENGINE_OK) return err;
  return progress_set_range(&ProgressRecord, 100, 100, 0);
}

EngineError fsu_scout(FsUpdateContext* c, uint8_t op) {
  const bool only_scout = op == INSTALLER_OP_ONLY_SCOUT;
  // A full run gives the scout the range 5 to 20, and fsu_update continues from 20 to 100. A
  // scout-only run has no later steps, so its range goes up to 100.
  EngineError err = progress_set_range(&ProgressRecord, only_scout ? 25 : 5, only_scout ? 100 : 20, c->total_work);
  if (err != ENGINE_OK) return err;
  if (c->flags & VN_NO_SCOUT) {
    VN_STEP("Skipping Scout step due to VN_NO_SCOUT flag.\n");
    return ENGINE_OK;
  }
  RecoveryManager* m = c->recovery;
  // On a recovery run with an image that does not match, a full run skips the scout, while a
  // scout-only run has nothing else to deliver and fails.
  if (fsu_is_recovery_run(c) && m->image_matches() == 0) {
    if (only_scout) {
      VN_ERROR(ENGINE_ERR_RECOVERY_SCOUT, "Image does not match. Scout does not succeed on a recovery run\n");
      return ENGINE_ERR_RECOVERY_SCOUT;
    }
    VN_STEP("Skipping Scout step since we are in a recovery run.\n");
    return ENGINE_OK;
  }
  // A nonzero image_matches() also spares a full run the scout; a scout-only run still performs
  // it.
  if (m->image_matches() != 0 && !only_scout) return ENGINE_OK;
  // Starts at 0 and not at resume_index, so a scout covers every partition with a delta.
  for (int32_t i = 0; i < c->count; ++i) {
    if (has_delta(c, i)) {
      VN_STEP("Performing scout on files of partition No. %x\n", static_cast<uint32_t>(i));
      err = call_updater_scout(&rec(c, i));
      if (err != ENGINE_OK) return err;
    } else {
      VN_STEP("No call for scout in partition No. %x, because there are no relevant deltas\n",
              static_cast<uint32_t>(i));
    }
  }
  return ENGINE_OK;
}

EngineError fsu_plan_new_memory(FsUpdateContext* c) {
  for (int32_t i = c->resume_index; i < c->count; ++i) {
    if (has_delta(c, i)) {
      VN_STEP("Planning new memory structure for partition No. %x\n", static_cast<uint32_t>(i));
      EngineError err = call_rom_plan(&rec(c, i), &c->items);
      if (err != ENGINE_OK) return err;
    } else {
      VN_STEP("No call for planning of new memory in partition No. %x, because there are no relevant deltas\n",
              static_cast<uint32_t>(i));
    }
  }
  // Forced because the planning calls were handed the items: the vector may already be marked as
  // key 4 while its order is out of date. Afterwards the items are grouped by partition and ascend
  // by order_c.
  file_items_sort(&c->items, 4, true);
  return ENGINE_OK;
}

EngineError fsu_update(FsUpdateContext* c) {
  EngineError err = progress_set_range(&ProgressRecord, 20, 100, c->total_work);
  if (err != ENGINE_OK) return err;
  if (c->op == static_cast<uint8_t>(INSTALLER_OP_DIR_ONLY)) {
    VN_Trace(PortUserData, "\nVN_Trace message ==> Skipping preprocess step \n");
    VN_Trace(PortUserData, "\nVN_Trace message ==> Skipping check feasibility step \n");
  } else {
    if ((err = fsu_preprocess(c)) != ENGINE_OK) return err;
    if ((err = fsu_check_feasibility(c)) != ENGINE_OK) return err;
  }
  // Phase 0 encloses the file and directory updates; fsu_run uses phase 1 for a partition's final
  // step. An error in between returns without end_phase, so the phase stays open.
  if ((err = c->recovery->begin_phase(0)) != ENGINE_OK) return err;
  if ((err = fsu_file_update(c)) != ENGINE_OK) return err;
  return c->recovery->end_phase(0);
}

EngineError fsu_preprocess(FsUpdateContext* c) {
  for (int32_t i = c->resume_index; i < c->count; ++i) {
    const uint8_t state = rec(c, i).resume_state;
    // A partition without a delta has no handler objects: the resume
    // partition of every run (state 1) may be one of them.
    const bool call = has_delta(c, i) ? (state == 0 || state == 1) : (state == 1 && rec(c, i).updater);
    if (call) {
      VN_STEP("Calling preprocess update %x\n", static_cast<uint32_t>(i));
      EngineError err = rec(c, i).updater->preprocess();
      if (err != ENGINE_OK) return err;
    } else {
      VN_STEP("No call for preprocess update No. %x, because there are no relevant deltas\n",
              static_cast<uint32_t>(i));
    }
  }
  return ENGINE_OK;
}

EngineError fsu_check_feasibility(FsUpdateContext* c) {
  // The check is made only on a fresh run, before any partition has been changed.
  if (fsu_is_recovery_run(c)) {
    VN_STEP("Skipping feasibility check step since we are in a recovery run.\n");
    return ENGINE_OK;
  }
  uint32_t sum = 0;
  for (int32_t i = 0; i < c->count; ++i) {
    if (!has_delta(c, i)) {
      VN_STEP("No call for feasibility check in partition No. %x, because there are no relevant deltas\n",
              static_cast<uint32_t>(i));
    } else if (i != c->temp_dir_partition) {
      VN_STEP("Performing feasibility test on partition No. %x\n", static_cast<uint32_t>(i));
      uint32_t need = 0;
      EngineError err = rec(c, i).updater->check_feasibility(c, &need);
      if (err != ENGINE_OK) return err;
      sum += need;
    }
  }
  // Without such a partition the sum has no use, as each partition has passed its own check.
  if (c->temp_dir_partition < 0) return ENGINE_OK;
  PartitionHandlerRecord& t = rec(c, c->temp_dir_partition);
  // With no delta there is no updater to ask, so the recovery manager makes the check from the
  // partition's name and mount path.
  if (!t.entry.has_delta) {
    VN_STEP("Perform feasibility test on partition No. %x, with temporary directory and no relevant deltas\n",
            static_cast<uint32_t>(c->temp_dir_partition));
    return c->recovery->check_feasibility(t.entry.name, t.entry.mount_path, sum);
  }
  if (c->temp_dir == nullptr) return ENGINE_OK;
  VN_STEP("Performing feasibility test on partition No. %x\n", static_cast<uint32_t>(c->temp_dir_partition));
  // sum goes in already filled, where the other partitions start from 0, so the updater sees their
  // total demand.
  return t.updater->check_feasibility(c, &sum);
}

EngineError fsu_before_file_update(FsUpdateContext* c, int32_t index) {
  // Reset first, so a position from the partition before cannot carry over into this one.
  FsResumePosition = -1;
  rec(c, index).updater->attach_recovery(c->recovery);
  if (fsu_is_recovery_run(c)) {
    int32_t position = -1;
    EngineError err = c->recovery->resume_position(&position);
    if (err != ENGINE_OK) return err;
    if (position >= 0) FsResumePosition = position;
  }
  return ENGINE_OK;
}

EngineError fsu_file_update(FsUpdateContext* c) {
  RecoveryManager* m = c->recovery;
  EngineError err = ENGINE_OK;
  // Announced only on a fresh run; a recovery run continues updates that were announced before.
  if (!fsu_is_recovery_run(c) && (err = m->begin_file_updates()) != ENGINE_OK) return err;
  for (int32_t i = c->resume_index; i < c->count; ++i) {
    PartitionHandlerRecord& r = rec(c, i);
    if (!r.entry.has_delta) {
      VN_STEP("No call for update in partition No. %x, because there are no relevant deltas\n",
              static_cast<uint32_t>(i));
      continue;
    }
    // Other states skip the file update but still get the directory update below, as does every
    // partition in a directory-only run.
    if ((r.resume_state == 0 || r.resume_state == 1) && c->op != static_cast<uint8_t>(INSTALLER_OP_DIR_ONLY)) {
      // State 1 marks a partition that was already begun, so only state 0 records a new beginning.
      if (r.resume_state == 0 && (err = m->begin_partition(static_cast<uint32_t>(i))) != ENGINE_OK) return err;
      if ((err = fsu_before_file_update(c, i)) != ENGINE_OK) return err;
      VN_STEP("Performing file update on files of partition No. %x\n", static_cast<uint32_t>(i));
      if ((err = call_updater_update(&r, &c->items)) != ENGINE_OK) return err;
      // Recorded only after the file update succeeds; an earlier error return leaves the partition
      // begun, not ended.
      if ((err = m->end_partition(static_cast<uint32_t>(i))) != ENGINE_OK) return err;
    } else {
      VN_Trace(PortUserData, "\nVN_Trace message ==> Skipping file update step in partition No. %x\n",
               static_cast<uint32_t>(i));
    }
    VN_STEP("Performing directory update for partition No. %x\n", static_cast<uint32_t>(i));
    if ((err = call_handler_dir_update(&r, &c->items, c->flags, m)) != ENGINE_OK) return err;
  }
  m->all_done();
  return ENGINE_OK;
}

EngineError installer_check_self_update(const PartitionHandlerRecord* r, uint8_t kind) {
  const bool a = !wstr_empty(r->entry.text_a);
  const bool b = !wstr_empty(r->entry.text_b);
  const bool delta = r->entry.has_delta != 0;
  // Self-update mode is settled first, so none of the path rules below apply to it.
  if (r->update_mode == UPDATE_MODE_SELF) {
    if (delta && kind == 0) {
      VN_ERROR(ENGINE_ERR_SELF_UPDATE_RECREATION,
               "Self-update mode is set together with installer recreation partition\n");
      return ENGINE_ERR_SELF_UPDATE_RECREATION;
    }
    return ENGINE_OK;
  }
  if (r->update_mode > 2) return (a || b) ? ENGINE_ERR_UPDATE_MODE_PATHS : ENGINE_OK;
  // Equal paths are refused with or without a delta, so this comes before the test that depends on
  // one.
  if (a && b && wstr_cmp(r->entry.text_a, r->entry.text_b) == 0) return ENGINE_ERR_UPDATE_MODE_PATHS_EQUAL;
  if (delta && kind == 0 && (a || b)) return ENGINE_ERR_UPDATE_MODE_PATHS_SET;
  return ENGINE_OK;
}

// Null differs from an empty string here: one null and one empty name set the flag, two nulls
// clear it.
EngineError partition_names_differ(const uint16_t* first, const uint16_t* second, uint8_t* out_flag) {
  if (!first && !second) *out_flag = 0;
  else if (!first || !second) *out_flag = 1;
  else *out_flag = wstr_cmp(first, second) != 0 ? 1 : 0;
  return ENGINE_OK;
}

// Picks the partition with the longest mount path that leads to the temporary directory. For
// "/data/tmp" and the mounts "/", "/dat" and "/data", the answer is "/data".
EngineError fsu_find_temp_dir_partition(FsUpdateContext* c, int32_t* out_index) {
  *out_index = -1;
  if (wstr_empty(c->temp_dir)) return ENGINE_OK;
  if (c->count <= 0) return ENGINE_ERR_NO_TEMP_DIR_PARTITION;
  const uint32_t temp_len = wstr_len(c->temp_dir);
  uint32_t best = 0;
  for (int32_t i = 0; i < c->count; ++i) {
    const uint16_t* mount = rec(c, i).entry.mount_path;
    // The mount path must be found at the very start of the directory; a match further in does not
    // count.
    if (mount == nullptr || wstr_str(c->temp_dir, mount) != c->temp_dir) continue;
    const uint32_t len = wstr_len(mount);
    // The match must end at a path boundary: "/dat" is dropped because 'a' follows it in
    // "/data/tmp". The root "/" is exempt, since its slash is the boundary itself.
    if (len > 1 && len < temp_len && c->temp_dir[len] != 0x2F) continue;
    // Only a longer path replaces the best one, so among equal mount paths the first partition
    // wins.
    if (*out_index < 0 || len > best) {
      best = len;
      *out_index = i;
    }
  }
  return *out_index < 0 ? ENGINE_ERR_NO_TEMP_DIR_PARTITION : ENGINE_OK;
}

namespace {

// Joins up to four parts, the size of lens, into one new string from the installer's region. The
// part at byte_index is read from byte_part and widened; an index of -1 means there is none.
uint16_t* join_parts(const uint16_t* const* parts, const char* byte_part, int byte_index, int n, uint16_t sep,
                     uint16_t** out) {
  // Length of each part in units (the byte part widened).
  uint32_t lens[4] = {};
  // Starts at 1 for the terminator. "a" and "b" count 1 + 2 + 2 = 5 units, one more than "a/b"
  // with its NUL needs. 64 bits keep the sum from wrapping.
  uint64_t total = 1;
  for (int i = 0; i < n; ++i) {
    if (i == byte_index) {
      uint32_t k = 0;
      while (byte_part && byte_part[k]) ++k;
      lens[i] = k;
    } else {
      lens[i] = parts[i] ? wstr_len(parts[i]) : 0;
    }
    total += lens[i] + 1;  // room for a separator
  }
  // Largest count whose byte size still fits 32 bits: 2 * 0x7FFFFFFF is 0xFFFFFFFE.
  if (total > 0x7FFFFFFF) return nullptr;
  uint32_t a = region_allocate(&QDPIGlobalResources::mal, static_cast<uint32_t>(2 * total));
  if (a == 0) return nullptr;
  uint16_t* s = eng_ptr<uint16_t>(a);
  uint32_t at = 0;
  for (int i = 0; i < n; ++i) {
    // A null or empty part adds no separator either; if all are empty the result is an empty
    // string.
    if (lens[i] == 0) continue;
    // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into units like
    // 0xFFC3.
    uint16_t first_unit = i == byte_index ? static_cast<uint8_t>(byte_part[0]) : parts[i][0];
    // A separator is added only when neither side has one: "/a" and "b" give "/a/b". Separators
    // already present are all kept, so "/a/" and "/b" give "/a//b".
    if (at > 0 && s[at - 1] != sep && first_unit != sep) s[at++] = sep;
    for (uint32_t k = 0; k < lens[i]; ++k)
      s[at++] = i == byte_index ? static_cast<uint8_t>(byte_part[k]) : parts[i][k];
  }
  s[at] = 0;
  *out = s;
  return s;
}

}  // namespace

EngineError path_join2(const uint16_t* first, const uint16_t* second, uint16_t sep, uint16_t** out) {
  const uint16_t* parts[2] = {first, second};
  // A join that is too long and a failed allocation both come back as null, so both are reported
  // as no memory.
  return join_parts(parts, nullptr, -1, 2, sep, out) ? ENGINE_OK : ENGINE_ERR_NO_MEMORY;
}

EngineError path_join4(const uint16_t* first, const char* second, const uint16_t* third, const uint16_t* fourth,
                       uint16_t sep, uint16_t** out) {
  // The null holds the place of the byte string, which join_parts reads from its own argument at
  // index 1.
  const uint16_t* parts[4] = {first, nullptr, third, fourth};
  return join_parts(parts, second, 1, 4, sep, out) ? ENGINE_OK : ENGINE_ERR_NO_MEMORY;
}
