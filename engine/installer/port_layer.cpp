/*
 * Carries the engine's requests to the port in up to three steps. The image-update core enters
 * through the dispatch functions, which refuse unless PortVariant is the served one; the adapters
 * below them add the user data, the dry-run switch and the trace lines; the VN_ functions do the
 * work. Installer calls skip the variant check. The run state is global, so it must be set before
 * the first request.
 */
#include "engine/installer/port_layer.h"

#include "engine/image/calc_sig.h"
#include "engine/image/wdxg.h"
#include "engine/installer/engine_defaults.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/progress.h"

void* PortUserData;
uint8_t PortVariant;
uint32_t EngineModeFlags;
uint32_t DeltaBaseOffset;
const uint32_t* BackupBlockList;
uint32_t NumBuff;
uint32_t BackupTraceSize;

namespace {

// Each text passed here must take two words, the error code and then the variant.
EngineError refuse(const char* text) {
  VN_Trace(PortUserData, text, ENGINE_ERR_PORT_UNAVAILABLE, static_cast<uint32_t>(PortVariant));
  return ENGINE_ERR_PORT_UNAVAILABLE;
}

bool served() { return PortVariant == PORT_VARIANT_SERVED; }

// The signature is computed only when the switch is on, over the buffer's present bytes, so
// callers trace after the port has succeeded. The text must take three words: place, size,
// signature.
void trace_moved(uint32_t flag, const char* text, uint32_t where, const uint8_t* buffer, uint32_t size) {
  if (wdxG.flags & flag) VN_Trace(wdxG.handle, text, where, size, calc_sig(0, buffer, size));
}

}  // namespace

EngineError VN_ReadImageNewKey(void* handle, uint8_t* buffer, uint32_t address, uint32_t size) {
  return VN_ReadImage(handle, buffer, address, size);
}

EngineError port_io_read_image(uint8_t* buffer, uint32_t address, uint32_t size) {
  EngineError err = VN_ReadImage(PortUserData, buffer, address, size);
  if (err == ENGINE_OK)
    trace_moved(IUF_TRACE_SOURCE_READS, "Vandrel: Read from source. address 0x%08x size 0x%08x sig 0x%08x\n", address,
                buffer, size);
  return err;
}

// Leaves no trace line, unlike port_io_read_image.
EngineError port_io_read_image_new_key(uint8_t* buffer, uint32_t address, uint32_t size) {
  return VN_ReadImageNewKey(PortUserData, buffer, address, size);
}

EngineError port_io_write_block(uint32_t address, const uint8_t* buffer) {
  if (EngineModeFlags & MODE_NO_FLASH_WRITES) return ENGINE_OK;
  return VN_WriteBlock(PortUserData, address, buffer);
}

EngineError port_io_write_backup_block(uint32_t address, const uint8_t* buffer) {
  // A dry run returns before the trace, so no line claims that a block was written.
  if (EngineModeFlags & MODE_NO_FLASH_WRITES) return ENGINE_OK;
  EngineError err = VN_WriteBackupBlock(PortUserData, address, buffer);
  // The line covers the block written: BackupTraceSize when a run set it,
  // else one flash block.
  if (err == ENGINE_OK && (wdxG.flags & IUF_TRACE_BACKUP_WRITES)) {
    // Reached only with the switch on, so VN_GetBlockSize is not called for a trace nobody asked
    // for.
    uint32_t size = BackupTraceSize ? BackupTraceSize : VN_GetBlockSize();
    trace_moved(IUF_TRACE_BACKUP_WRITES, "Vandrel: Write to backup. address 0x%08x size 0x%08x sig 0x%08x\n", address,
                buffer, size);
  }
  return err;
}

EngineError port_io_read_backup_block(uint8_t* buffer, uint32_t address, uint32_t size) {
  EngineError err = VN_ReadBackupBlock(PortUserData, buffer, address, size);
  if (err == ENGINE_OK)
    trace_moved(IUF_TRACE_BACKUP_READS, "Vandrel: Read from backup. address 0x%08x size 0x%08x sig 0x%08x\n", address,
                buffer, size);
  return err;
}

uint32_t port_io_get_block_size() { return VN_GetBlockSize(); }

EngineError delta_fetch(void*, uint8_t* buffer, uint32_t offset, uint32_t size) {
  // The port is not asked in this mode, and the call gets neither the buffer nor the range.
  if (EngineModeFlags & MODE_DELTA_FROM_FILE) return GetDeltaFromFileDP();
  EngineError err = VN_GetDelta(PortUserData, buffer, offset, size);
  if (err != ENGINE_OK) return err;
  trace_moved(IUF_TRACE_DELTA_READS, "Vandrel: Read from delta. offset 0x%08x size 0x%08x sig 0x%08x\n", offset, buffer,
              size);
  return ENGINE_OK;
}

EngineError port_get_delta(void*, uint8_t* buffer, uint32_t offset, uint32_t size) {
  if (!served()) return refuse("VN Error - %x - (Internal) VN_GetDelta 0x%x\n");
  // With a base of 0x1000, offset 0x20 reaches the port as 0x1020, and the trace line shows that
  // sum too.
  return delta_fetch(nullptr, buffer, offset + DeltaBaseOffset, size);
}

EngineError port_read_image(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  if (!served()) return refuse("VN Error - %x - (Internal) VN_ReadImage 0x%x\n");
  return port_io_read_image(buffer, address, size);
}

EngineError port_read_image_new_key(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  if (!served()) return refuse("VN Error - %x - (Internal) VN_ReadImageNewKey 0x%x\n");
  return port_io_read_image_new_key(buffer, address, size);
}

EngineError port_write_block(void*, uint32_t address, const uint8_t* buffer) {
  if (!served()) return refuse("VN Error - %x - (Internal) VN_WriteBlock 0x%x\n");
  return port_io_write_block(address, buffer);
}

EngineError port_write_backup_block(void*, uint32_t address, const uint8_t* buffer) {
  if (!served()) return refuse("VN Error - %x - (Internal) VN_WriteBackupBlock 0x%x\n");
  return port_io_write_backup_block(address, buffer);
}

EngineError port_read_backup_block(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  if (!served()) return refuse("VN Error - %x - (Internal) VN_ReadBackupBlock 0x%x\n");
  return port_io_read_backup_block(buffer, address, size);
}

void port_progress(void*, uint32_t percent) {
  if (!served()) {
    // There is no result to return, so the refusal shows only in the trace.
    refuse("VN Error - %x - (Internal) VN_Progress 0x%x\n");
    return;
  }
  if (EngineModeFlags & MODE_NO_PROGRESS) return;
  // The core's percent covers its current item; the record maps it onto the phase's share and
  // drops values that do not rise.
  progress_report(&ProgressRecord, percent);
}

EngineError port_reset_timer_a(void*) {
  if (!served()) return refuse("VN Error - %x - (Internal) VN_ResetTimerA 0x%x\n");
  return port_call_reset_timer_a();
}

// Size and error share one return type, so a caller must rule out the refusal code before using
// the value as a length.
uint32_t port_get_block_size(void*) {
  if (!served()) return refuse("VN Error - %x - (Internal) VN_GetBlockSize 0x%x\n");
  return port_io_get_block_size();
}

// The percent goes out unscaled, and the port's answer is dropped, so a failing progress display
// does not stop the run.
void port_call_progress(void*, uint32_t percent) { VN_Progress(PortUserData, percent); }

EngineError port_call_reset_timer_a() { return VN_ResetTimerA(); }

EngineError port_call_locate_component(uint32_t index, uint32_t* out_offset, const uint32_t* id_list,
                                       uint32_t id_count, uint8_t kind) {
  return VN_LocateComponent(PortUserData, index, out_offset, id_list, id_count, kind);
}
