/*
 * Forwards each partition step to the handler, updater or rom object that the record points to,
 * and hands its EngineError back unchanged. Nothing here checks those pointers, so the object a
 * call uses must be set in the record beforehand.
 */
#include "engine/fsupdate/fs_update.h"
#include "engine/installer/handlers.h"

// Unpacks the record's entry into the separate arguments that init takes; only mode comes from the
// caller.
EngineError call_handler_init(PartitionHandlerRecord* r, uint8_t mode) {
  const UpdatePartitionEntry& e = r->entry;
  return r->handler->init(r, e.sector_size, r->index, r->device_index, e.start, e.size, e.word6, mode);
}

EngineError call_updater_scout(PartitionHandlerRecord* r) { return r->updater->scout(); }

EngineError call_updater_update(PartitionHandlerRecord* r, FileItemVector* v) { return r->updater->update(v); }

// The steps run in this order on one shared vector, each only after ENGINE_OK, so the first error
// skips the rest and is returned.
EngineError call_rom_plan(PartitionHandlerRecord* r, FileItemVector* v) {
  EngineError err = r->rom->init(&r->entry, r->handler);
  if (err == ENGINE_OK) err = r->rom->plan_step_1(v);
  if (err == ENGINE_OK) err = r->rom->plan_step_2(v);
  if (err == ENGINE_OK) err = r->rom->plan_step_3(v);
  return err;
}

EngineError call_handler_dir_update(PartitionHandlerRecord* r, FileItemVector* v, uint32_t flags,
                                    RecoveryManager* m) {
  return r->handler->dir_update(v, flags, m);
}

EngineError call_handler_slot6(PartitionHandlerRecord* r, uint32_t flags) { return r->handler->finish_resumed(flags); }

EngineError call_handler_add_item(PartitionHandlerRecord* r, FileItemVector* v, const uint16_t* path,
                                  const FileRecordHead* head, uint32_t* out_id, FileItem** out_item,
                                  uint8_t recovery_run) {
  return r->handler->add_item(v, path, head, out_id, out_item, recovery_run);
}

EngineError call_handler_slot11(PartitionHandlerRecord* r, FileItemVector* v) { return r->handler->merge_done(v); }
