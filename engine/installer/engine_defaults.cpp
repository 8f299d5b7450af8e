/*
 * Gives callers something to link against for operations and hooks, with three ways of reporting a
 * call. The delta-file and free-space functions hand their error straight back. The delete
 * functions return void, so their failure travels through the shared wdxG.error and shows up where
 * that field is next read. The hooks succeed silently, and a caller carries on as if there had
 * been nothing to do.
 */
#include "engine/installer/engine_defaults.h"

#include "engine/image/wdxg.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"

EngineError InitDeltaFromFile(const void*) {
  VN_ERROR(ENGINE_ERR_UNEXPECTED_CALL, "Unexpected call to InitDeltaFromFile\n");
  return ENGINE_ERR_UNEXPECTED_CALL;
}

EngineError CloseDeltaFromFile() {
  VN_ERROR(ENGINE_ERR_UNEXPECTED_CALL, "Unexpected call to CloseDeltaFromFile\n");
  return ENGINE_ERR_UNEXPECTED_CALL;
}

EngineError GetDeltaFromFileDP() {
  VN_ERROR(ENGINE_ERR_UNEXPECTED_CALL, "Unexpected call to GetDeltaFromFileDP\n");
  return ENGINE_ERR_UNEXPECTED_CALL;
}

EngineError GetAvailableFreeSpace() {
  VN_ERROR(ENGINE_ERR_UNEXPECTED_CALL, "Unexpected call to GetAvailableFreeSpace\n");
  return ENGINE_ERR_UNEXPECTED_CALL;
}

namespace {
// Passes the text as an argument of "%s", so a percent sign in it is printed and not parsed as a
// format.
void wrong_function(const char* text) {
  VN_Trace(wdxG.handle, "%s", text);
  if (wdxG.error == ENGINE_OK) wdxG.error = ENGINE_ERR_MISSING_FUNCTION;  // the first failure stays
}
}  // namespace

void read_all_deletes() { wrong_function("Vandrel: Using wrong read_all_deletes function!\n"); }
void fill_deletes() { wrong_function("Vandrel: Using wrong fill_deletes function!\n"); }
void check_deletes_sig() { wrong_function("Vandrel: Using wrong check_deletes_sig function!\n"); }

// Leaves wdxG.error untouched, unlike wrong_function, so the null result is the caller's one sign
// of failure.
void* VN_Malloc() {
  VN_Trace(wdxG.handle, "VN_Malloc was called when not implemented\n");
  return nullptr;
}

void VN_Free() { VN_Trace(wdxG.handle, "VN_Free was called when not implemented\n"); }

EngineError scout_save_hook(uint32_t, uint32_t, uint32_t) { return ENGINE_OK; }
EngineError run_saved_hook() { return ENGINE_OK; }
EngineError section_restore_hook_a() { return ENGINE_OK; }
EngineError section_restore_hook_b(uint32_t, uint32_t, uint32_t) { return ENGINE_OK; }
void update_image_hook() {}
void comp_section_hook() {}
