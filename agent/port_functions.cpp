/*
 * Turns the engine's read, write, progress and locate calls into RAM copies, logical block manager
 * calls and bar updates. The engine passes the PortContext back as an untyped pointer, and the
 * handlers that use it test it for null first. Reads are bounded by the sizes held in the context,
 * while writes turn a byte address into a block or slot number.
 */
#include "agent/port_functions.h"

#include "agent/logical_block_manager.h"
#include "agent/port_context.h"
#include "agent/progress_display.h"
#include "board/nand/nand_driver.h"
#include "board/platform/mem_ops.h"
#include "engine/installer/dp_locate.h"

namespace {

const PortContext* as_context(void* context) { return static_cast<const PortContext*>(context); }

// The engine's reads are plain copies out of RAM; a range that leaves the
// copy is refused instead of read past its end.
bool range_inside(uint32_t offset, uint32_t size, uint32_t limit) {
  // Adding in 64 bits matters: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits and
  // pass the limit.
  return static_cast<uint64_t>(offset) + size <= limit;
}

}  // namespace

EngineError VN_GetDelta(void* context, uint8_t* buffer, uint32_t offset, uint32_t size) {
  const PortContext* ctx = as_context(context);
  if (!ctx || !buffer || !ctx->delta) return PORT_ERR_ARGUMENT;
  if (!range_inside(offset, size, ctx->delta_size)) return PORT_ERR_ARGUMENT;
  mem_copy(buffer, ctx->delta + offset, size);
  return 0;
}

EngineError VN_ReadImage(void* context, uint8_t* buffer, uint32_t address, uint32_t size) {
  const PortContext* ctx = as_context(context);
  if (!ctx || !buffer || !ctx->image_ram) return PORT_ERR_ARGUMENT;
  if (!range_inside(address, size, ctx->image_ram_size)) return PORT_ERR_ARGUMENT;
  mem_copy(buffer, ctx->image_ram + address, size);
  return 0;
}

EngineError VN_WriteBlock(void* context, uint32_t address, const uint8_t* buffer) {
  const uint32_t b = nand_block_size();
  // The zero test must stay ahead of the modulo, which would otherwise divide by zero. With b =
  // 0x20000, address 0x60000 becomes block 3 and 0x60800 is refused.
  if (!context || !buffer || b == 0 || address % b != 0) return PORT_ERR_ARGUMENT;
  return lbm_write_block(as_context(context), address / b, buffer) ? 0 : PORT_ERR_WRITE;
}

EngineError VN_ReadBackupBlock(void* context, uint8_t* buffer, uint32_t address, uint32_t size) {
  const uint32_t b = nand_block_size();
  if (!context || !buffer || b == 0) return PORT_ERR_ARGUMENT;
  // Unaligned addresses are split, not refused: with b = 0x20000, address 0x20800 reads slot 1
  // from offset 0x800.
  return lbm_read_backup_at(as_context(context), buffer, address / b, address % b, size) ? 0
                                                                                        : PORT_ERR_BACKUP_READ;
}

EngineError VN_WriteBackupBlock(void* context, uint32_t address, const uint8_t* buffer) {
  const uint32_t b = nand_block_size();
  if (!context || !buffer || b == 0 || address % b != 0) return PORT_ERR_ARGUMENT;
  return lbm_write_backup(as_context(context), address / b, buffer) ? 0 : PORT_ERR_WRITE;
}

uint32_t VN_GetBlockSize() { return nand_block_size(); }

EngineError VN_ResetTimerA() { return 0; }

EngineError VN_Progress(void* context, uint32_t percent) {
  const PortContext* ctx = as_context(context);
  if (!ctx) return 0;
  // The two verification passes share one step's range: 40 percent becomes 20 in pass 1 and 70 in
  // pass 2.
  uint32_t value = percent;
  if (ctx->pass == 1) value = percent / 2;
  if (ctx->pass == 2) value = percent / 2 + 50;
  return static_cast<EngineError>(progress_draw(value));
}

EngineError VN_Trace(void* handle, const char* format, ...) {
  (void)handle;
  if (!format) return PORT_ERR_ARGUMENT;
  for (const char* p = format; *p; p++) {
    if (*p != '%') continue;
    // Only the character right after the percent sign is judged, so "%ld" passes on its 'l' while
    // "%5d" and "%%" answer -1. A trailing percent sign lands on the terminator and returns before
    // the loop could step past it.
    switch (*++p) {
      case 'd': case 'l': case 'u': case 'x': case 'X': case 's':
        break;
      default:
        return static_cast<EngineError>(-1);
    }
  }
  return 0;
}

EngineError VN_LocateComponent(void* context, uint32_t index, uint32_t* out_offset, const uint32_t* id_list,
                               uint32_t id_count, uint8_t kind) {
  (void)context;
  // The locator also reports a size, which this port call has no parameter for, so it is dropped.
  uint32_t size = 0;
  return dp_locate_component(index, out_offset, &size, id_list, id_count, kind);
}
