// Bodies of the handler classes. A base's operations that it leaves
// abstract stop the handset (fatal_unimplemented_method); the FOTA classes
// answer what an image partition needs.
#include "engine/installer/handlers.h"

#include <stddef.h>

#include "agent/fatal_hooks.h"
#include "engine/fsupdate/file_items.h"
#include "engine/fsupdate/fs_update.h"
#include "engine/installer/component_delta.h"
#include "engine/installer/installer_alloc.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"
#include "engine/installer/progress.h"

// ItemData: only handlers of file-system partitions make these objects.
uint32_t ItemData::equals(const ItemData*) { fatal_unimplemented_method(); }
// No return statement follows the call, here or in the other abstract bodies below, so they rely
// on fatal_unimplemented_method not coming back.
EngineError ItemData::accept_path(const uint16_t*) { fatal_unimplemented_method(); }
EngineError ItemData::slot2() { fatal_unimplemented_method(); }
uint32_t ItemData::has_no_content() { fatal_unimplemented_method(); }

// RecoveryManager base.
EngineError RecoveryManager::init(FsUpdateContext* c, uint32_t sig, const uint32_t* ids, uint32_t n, uint8_t k) {
  // Keeps the pointers and copies neither the context nor the ids, so both must outlive their use
  // by this manager. Nothing is checked here: a null list or a zero count is stored as given and
  // the answer is still ENGINE_OK.
  context = c;
  package_sig = sig;
  id_list = ids;
  id_count = n;
  kind = k;
  // Starts at -1 and not 0, so that partition index 0 is not taken for one already entered.
  current_partition = -1;
  return ENGINE_OK;
}
// A derived manager must override each of these operations that its run reaches; one left out
// compiles but stops the handset at its first call. init and image_matches are the exceptions with
// working base bodies.
EngineError RecoveryManager::begin_run() { fatal_unimplemented_method(); }
EngineError RecoveryManager::end_run() { fatal_unimplemented_method(); }
EngineError RecoveryManager::begin_phase(uint32_t) { fatal_unimplemented_method(); }
EngineError RecoveryManager::end_phase(uint32_t) { fatal_unimplemented_method(); }
EngineError RecoveryManager::begin_file_updates() { fatal_unimplemented_method(); }
EngineError RecoveryManager::begin_partition(uint32_t) { fatal_unimplemented_method(); }
EngineError RecoveryManager::end_partition(uint32_t) { fatal_unimplemented_method(); }
EngineError RecoveryManager::slot8() { fatal_unimplemented_method(); }
EngineError RecoveryManager::partition_done(uint32_t) { fatal_unimplemented_method(); }
EngineError RecoveryManager::all_done() { fatal_unimplemented_method(); }
EngineError RecoveryManager::slot11() { fatal_unimplemented_method(); }
EngineError RecoveryManager::slot12() { fatal_unimplemented_method(); }
EngineError RecoveryManager::resume_position(int32_t*) { fatal_unimplemented_method(); }
EngineError RecoveryManager::slot14(uint32_t*) { fatal_unimplemented_method(); }
EngineError RecoveryManager::slot15(uint32_t*) { fatal_unimplemented_method(); }
EngineError RecoveryManager::slot16(uint32_t*) { fatal_unimplemented_method(); }
EngineError RecoveryManager::check_feasibility(const uint16_t*, const uint16_t*, uint32_t) {
  fatal_unimplemented_method();
}
uint32_t RecoveryManager::backup_in_use() { fatal_unimplemented_method(); }
// Answers 0 where the neighbouring operations stop, so a manager without its own override reports
// no match and the caller can go on.
uint32_t RecoveryManager::image_matches() { return 0; }
EngineError RecoveryManager::partition_state(uint32_t, uint8_t*, uint8_t*) { fatal_unimplemented_method(); }

// DummyRecoveryManager.
EngineError DummyRecoveryManager::begin_run() { return ENGINE_OK; }
// Each step of the run reports success and records nothing, so this manager keeps no progress of
// its own and accepts the steps in whatever order they come.
EngineError DummyRecoveryManager::end_run() { return ENGINE_OK; }
EngineError DummyRecoveryManager::begin_phase(uint32_t) { return ENGINE_OK; }
EngineError DummyRecoveryManager::end_phase(uint32_t) { return ENGINE_OK; }
EngineError DummyRecoveryManager::begin_file_updates() { return ENGINE_OK; }
EngineError DummyRecoveryManager::begin_partition(uint32_t) { return ENGINE_OK; }
EngineError DummyRecoveryManager::end_partition(uint32_t) { return ENGINE_OK; }
EngineError DummyRecoveryManager::slot8() { return ENGINE_OK; }
EngineError DummyRecoveryManager::partition_done(uint32_t) { return ENGINE_OK; }
EngineError DummyRecoveryManager::all_done() { return ENGINE_OK; }
EngineError DummyRecoveryManager::slot11() { return ENGINE_OK; }
EngineError DummyRecoveryManager::slot12() { return ENGINE_OK; }
// Leaves the caller's position unwritten, unlike slot14 to slot16, which store 0. After the
// ENGINE_OK the caller reads back whatever it had put there before the call.
EngineError DummyRecoveryManager::resume_position(int32_t*) { return ENGINE_OK; }
// Writes through the pointer without a null test, as slot15 and slot16 do, so the caller must pass
// real storage.
EngineError DummyRecoveryManager::slot14(uint32_t* out) {
  *out = 0;
  return ENGINE_OK;
}
EngineError DummyRecoveryManager::slot15(uint32_t* out) {
  *out = 0;
  return ENGINE_OK;
}
EngineError DummyRecoveryManager::slot16(uint32_t* out) {
  *out = 0;
  return ENGINE_OK;
}
// Accepts whatever paths and number it is given without reading them, so null paths do no harm
// here.
EngineError DummyRecoveryManager::check_feasibility(const uint16_t*, const uint16_t*, uint32_t) { return ENGINE_OK; }
uint32_t DummyRecoveryManager::backup_in_use() { return 0; }
// The opposite of the base answer of 0: with this manager the image counts as matching without any
// comparison being made.
uint32_t DummyRecoveryManager::image_matches() { return 1; }
// The partition index is ignored, so partitions 0 and 5 both get flag 1 and type 0. Both outputs
// are written unconditionally and must point to storage.
EngineError DummyRecoveryManager::partition_state(uint32_t, uint8_t* flag, uint8_t* type) {
  *flag = 1;
  *type = 0;
  return ENGINE_OK;
}

// UpdateHelper.
EngineError UpdateHelper::slot0() { fatal_unimplemented_method(); }
EngineError UpdateHelper::slot1() { fatal_unimplemented_method(); }
EngineError UpdateHelper::slot2() { fatal_unimplemented_method(); }
// Overrides the stopping bases with plain success, so shared code can call the helper for an image
// partition without testing its kind first.
EngineError FotaUpdateHelper::slot0() { return ENGINE_OK; }
EngineError FotaUpdateHelper::slot1() { return ENGINE_OK; }
EngineError FotaUpdateHelper::slot2() { return ENGINE_OK; }

// CompressionHandler.
EngineError CompressionHandler::slot0() { fatal_unimplemented_method(); }
EngineError CompressionHandler::slot1() { fatal_unimplemented_method(); }
EngineError FotaCompressionHandler::slot0() { return ENGINE_OK; }
EngineError FotaCompressionHandler::slot1() { return ENGINE_OK; }

// ItemDataHandler: FOTA items carry no attribute or blob objects.
EngineError ItemDataHandler::apply(const uint8_t*, uint32_t, uint32_t*) { fatal_unimplemented_method(); }
// The input bytes and length are not looked at. The output is still set to 0, so a caller that
// reads it after ENGINE_OK finds a defined value and not a leftover.
EngineError FotaAttributeHandler::apply(const uint8_t*, uint32_t, uint32_t* out) {
  *out = 0;
  return ENGINE_OK;
}
EngineError FotaBlobHandler::apply(const uint8_t*, uint32_t, uint32_t* out) {
  *out = 0;
  return ENGINE_OK;
}

// RomHandler.
EngineError RomHandler::init(UpdatePartitionEntry* e, PartitionHandler* h) {
  // Stores both pointers without taking ownership or testing for null; the entry and the partition
  // handler must stay alive while this object uses them.
  entry = e;
  handler = h;
  return ENGINE_OK;
}
// The base has no planning of its own, so a handler that is asked for a step must override it.
EngineError RomHandler::plan_step_2(FileItemVector*) { fatal_unimplemented_method(); }
EngineError RomHandler::plan_step_3(FileItemVector*) { fatal_unimplemented_method(); }
EngineError RomHandler::plan_step_1(FileItemVector*) { fatal_unimplemented_method(); }
EngineError RomHandler::slot4(FileItemVector*) { fatal_unimplemented_method(); }
// Returns with the item vector untouched: nothing is added, removed or reordered, and an empty
// vector is as good as a full one. The steps therefore do not depend on one another here, and
// repeating one changes nothing.
EngineError FotaRomHandler::plan_step_2(FileItemVector*) { return ENGINE_OK; }
EngineError FotaRomHandler::plan_step_3(FileItemVector*) { return ENGINE_OK; }
EngineError FotaRomHandler::plan_step_1(FileItemVector*) { return ENGINE_OK; }
EngineError FotaRomHandler::slot4(FileItemVector*) { return ENGINE_OK; }
