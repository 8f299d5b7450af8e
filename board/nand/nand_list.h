// Building data-mover lists for the NAND commands.
#pragma once
#include <stdint.h>

#include "board/nand/data_mover.h"
#include "board/nand/nand_driver.h"

// Result words are preset to this before a list runs: as a flash status it
// has the error bits set, so a word the data mover never wrote back reads as
// a failure.
constexpr uint32_t NAND_RESULT_UNWRITTEN = 0xFFFFFFFF;

struct NandListBuilder {
  DataMoverCommand* list;
  uint32_t count;

  void add(uint32_t flags, uint32_t src, uint32_t dst, uint32_t len);
  // Runs the list (its last record carries DM_FLAG_LAST) on the NAND channel. 0 done, 1 hung.
  uint32_t run(NandCmdBlock* block);
};

// Bus address of a word of the command block.
uint32_t nand_block_word(NandCmdBlock* block, uint32_t index);
