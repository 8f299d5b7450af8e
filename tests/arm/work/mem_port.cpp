/*
 * Serves the engine's port calls from the buffers mem_port points at. Reads and writes check their
 * range and then copy, and both kinds of write pass through cut_here, which can make one of them
 * fail. Progress and timer calls succeed without doing anything, and component lookup answers that
 * there is none.
 */
#include "tests/arm/work/mem_port.h"

#include "board/platform/mem_ops.h"
#include "engine/installer/port_interface.h"

MemPort mem_port;

namespace {

// Subtracting avoids wraparound: with total 4096, offset 4000 and size 0xFFFFFFFF the sum would
// wrap to 3999, but the size exceeds the 96 bytes left.
bool in_range(uint32_t offset, uint32_t size, uint32_t total) { return offset <= total && size <= total - offset; }

// Counts the write and answers whether the power goes at it.
bool cut_here() {
  mem_port.writes++;
  // Equality fails a single write: with cut_at 3, the fourth would succeed again.
  return mem_port.cut_at != 0 && mem_port.writes == mem_port.cut_at;
}

}  // namespace

EngineError VN_GetDelta(void*, uint8_t* buffer, uint32_t offset, uint32_t size) {
  if (!buffer || !in_range(offset, size, mem_port.delta_size)) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  mem_copy(buffer, mem_port.delta + offset, size);
  return ENGINE_OK;
}

EngineError VN_ReadImage(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  if (!buffer || !in_range(address, size, mem_port.flash_size)) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  mem_copy(buffer, mem_port.flash + address, size);
  return ENGINE_OK;
}

EngineError VN_WriteBlock(void*, uint32_t address, const uint8_t* buffer) {
  const uint32_t b = mem_port.block_size;
  if (!buffer || address % b || !in_range(address, b, mem_port.flash_size)) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  // Comes after the argument checks, so a refused call is not counted, and before the copy, so the
  // cut write leaves the block untouched.
  if (cut_here()) return ENGINE_ERR_PORT_WRITE;
  mem_copy(mem_port.flash + address, buffer, b);
  return ENGINE_OK;
}

EngineError VN_ReadBackupBlock(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  // A read may start inside a block but not cross its end: with 512-byte blocks, address 700 is
  // 188 bytes in and allows 324.
  const uint32_t inside = address % mem_port.block_size;
  if (!buffer || size > mem_port.block_size - inside || !in_range(address, size, mem_port.backup_size))
    return ENGINE_ERR_PORT_BACKUP_READ;
  mem_copy(buffer, mem_port.backup + address, size);
  return ENGINE_OK;
}

EngineError VN_WriteBackupBlock(void*, uint32_t address, const uint8_t* buffer) {
  const uint32_t b = mem_port.block_size;
  if (!buffer || address % b || !in_range(address, b, mem_port.backup_size)) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  // Shares the counter with VN_WriteBlock, so cut_at numbers both kinds in the order they come.
  if (cut_here()) return ENGINE_ERR_PORT_WRITE;
  mem_copy(mem_port.backup + address, buffer, b);
  return ENGINE_OK;
}

EngineError VN_Progress(void*, uint32_t) { return ENGINE_OK; }

EngineError VN_LocateComponent(void*, uint32_t, uint32_t*, const uint32_t*, uint32_t, uint8_t) {
  return ENGINE_ERR_NO_COMPONENT;
}

EngineError VN_Trace(void*, const char* format, ...) { return format ? ENGINE_OK : ENGINE_ERR_PORT_BAD_ARGUMENT; }

uint32_t VN_GetBlockSize() { return mem_port.block_size; }

EngineError VN_ResetTimerA() { return ENGINE_OK; }
