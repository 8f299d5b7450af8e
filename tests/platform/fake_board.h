// Link-time fakes of the modules under the platform layer (PMIC, DAL, raw
// partitions, display GPIO), recording each call in order, and a bus device
// that records register writes beside them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "board/nand/raw_partition.h"

struct FakeBoard {
  std::vector<std::string> events;
  int32_t pmic_init_result = 0;
  std::vector<RawPartition> partitions;
};

extern FakeBoard fake_board;
void fake_board_reset();

// Maps a device over the reset register and the restart words that records
// each write as "W 0xADDR=0xVALUE" in fake_board.events; a write of 1 to the
// reset register ends the boot. Call inside a boot.
void fake_board_map_reset_recorder();
