// The engine port over memory for the ARM checks and the host that makes
// their expected results: a delta, a partition and the backup buffers in
// RAM, reads seeing earlier writes, and a power cut at the n-th block or
// backup write (that write does not happen and answers ENGINE_ERR_PORT_WRITE).
#pragma once
#include <stdint.h>

struct MemPort {
  const uint8_t* delta;
  uint32_t delta_size;
  uint8_t* flash;
  uint32_t flash_size;
  uint8_t* backup;
  uint32_t backup_size;
  uint32_t block_size;
  uint32_t writes;  // block and backup writes done (the cut one included)
  uint32_t cut_at;  // 1-based write that fails; 0: none
};

// The port the VN_ functions serve.
extern MemPort mem_port;
