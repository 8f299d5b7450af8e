// The engine port of fota-apply: the VN_ functions over a partition image
// file mapped in place, a RAM copy of the partition as it stood when the run
// began (the engine's reads, as the agent serves them), the delta in RAM and
// backup buffers in RAM. Counts the block writes of every target sector.
#pragma once
#include <stdint.h>

#include <vector>

struct FilePort {
  const std::vector<uint8_t>* delta = nullptr;
  std::vector<uint8_t> source;  // the partition at the start of the run
  uint8_t* partition = nullptr;  // the mapped output file
  uint32_t partition_size = 0;
  std::vector<uint8_t> backup;   // backup_blocks blocks
  uint32_t block_size = 0;
  uint32_t sector_size = 0;
  std::vector<uint32_t> sector_writes;  // block writes per target sector
  uint32_t backup_writes = 0;
};

// The one port the VN_ functions serve.
FilePort& file_port();
