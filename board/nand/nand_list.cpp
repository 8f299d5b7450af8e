/*
 * Collects data-mover records in an array the caller supplies, then runs them on the NAND channel.
 */
#include "board/nand/nand_list.h"

#include "board/nand/nand_regs.h"
#include "board/platform/bus_addr.h"

void NandListBuilder::add(uint32_t flags, uint32_t src, uint32_t dst, uint32_t len) {
  if (count >= DM_LIST_RECORDS) return;  // lists are far shorter; never reached
  list[count++] = DataMoverCommand{flags, src, dst, len};
}

uint32_t NandListBuilder::run(NandCmdBlock* block) {
  // An empty list starts nothing and answers 1, the same as a hung channel.
  if (count == 0) return 1;
  // Must be stored before dm_exec, which is given the address of this word and not of the list.
  block->pointer_word = dm_list_pointer_word(bus_addr(list));
  NandDmaArea* area = nand_dma_area();
  return dm_exec(&area->channel, DM_NAND_CHANNEL, bus_addr(&block->pointer_word));
}

uint32_t nand_block_word(NandCmdBlock* block, uint32_t index) { return bus_addr(&block->words[index]); }
