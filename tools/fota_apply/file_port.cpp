/*
 * Serves the engine's port calls from memory through one global FilePort, which the caller must
 * fill in before the engine runs. Image reads come from the snapshot in source while block writes
 * go to the mapped partition, so the engine keeps seeing the old content of blocks it has
 * overwritten. Reads and writes outside their buffer are refused with an error code before
 * anything is copied.
 */
#include "tools/fota_apply/file_port.h"

#include <cstring>

#include "engine/installer/dp_locate.h"
#include "engine/installer/port_interface.h"

namespace {

FilePort g_port;

// The 64-bit parameters keep the sum of two 32-bit values from wrapping: 0xFFFFFFFF + 1 is
// 0x100000000 here, not 0.
bool inside(uint64_t offset, uint64_t size, uint64_t limit) { return offset + size <= limit; }

}  // namespace

FilePort& file_port() { return g_port; }

EngineError VN_GetDelta(void*, uint8_t* buffer, uint32_t offset, uint32_t size) {
  if (!buffer || !g_port.delta || !inside(offset, size, g_port.delta->size())) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  std::memcpy(buffer, g_port.delta->data() + offset, size);
  return ENGINE_OK;
}

EngineError VN_ReadImage(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  if (!buffer || !inside(address, size, g_port.source.size())) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  std::memcpy(buffer, g_port.source.data() + address, size);
  return ENGINE_OK;
}

EngineError VN_WriteBlock(void*, uint32_t address, const uint8_t* buffer) {
  const uint32_t b = g_port.block_size;
  // Takes one whole, aligned block per call. block_size is the divisor, so it must be set and not
  // 0.
  if (!buffer || address % b || !inside(address, b, g_port.partition_size)) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  std::memcpy(g_port.partition + address, buffer, b);
  const uint32_t sector = address / g_port.sector_size;
  // Grows to the highest sector written so far; sectors skipped on the way count 0.
  if (sector >= g_port.sector_writes.size()) g_port.sector_writes.resize(sector + 1, 0);
  g_port.sector_writes[sector]++;
  return ENGINE_OK;
}

// address / block names the buffer block, address % block the offset in it;
// a read may not leave its block.
EngineError VN_ReadBackupBlock(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  const uint32_t b = g_port.block_size;
  // With 4096-byte blocks, a read at 4100 may take at most 4096 - 4 = 4092 bytes.
  if (!buffer || size > b - address % b || !inside(address, size, g_port.backup.size()))
    return ENGINE_ERR_PORT_BACKUP_READ;
  std::memcpy(buffer, g_port.backup.data() + address, size);
  return ENGINE_OK;
}

EngineError VN_WriteBackupBlock(void*, uint32_t address, const uint8_t* buffer) {
  const uint32_t b = g_port.block_size;
  if (!buffer || address % b || !inside(address, b, g_port.backup.size())) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  std::memcpy(g_port.backup.data() + address, buffer, b);
  g_port.backup_writes++;
  return ENGINE_OK;
}

uint32_t VN_GetBlockSize() { return g_port.block_size; }

EngineError VN_ResetTimerA() { return ENGINE_OK; }

EngineError VN_Progress(void*, uint32_t) { return ENGINE_OK; }

EngineError VN_Trace(void*, const char* format, ...) { return format ? ENGINE_OK : ENGINE_ERR_PORT_BAD_ARGUMENT; }

EngineError VN_LocateComponent(void*, uint32_t index, uint32_t* out_offset, const uint32_t* id_list,
                               uint32_t id_count, uint8_t kind) {
  // dp_locate_component also takes a place for a size, which this port call has no parameter to
  // pass on.
  uint32_t size = 0;
  return dp_locate_component(index, out_offset, &size, id_list, id_count, kind);
}
