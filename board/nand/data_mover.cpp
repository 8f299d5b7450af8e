#include "board/nand/data_mover.h"

#include "board/nand/nand_io.h"
#include "board/nand/nand_regs.h"

void dm_channel_regs(DmChannelRegs* regs, uint32_t channel) {
  regs->cmd_ptr = DM_CMD_PTR + 4 * channel;
  regs->result = DM_RESULT + 4 * channel;
  regs->status = DM_STATUS + 4 * channel;
  regs->config = DM_CONFIG + 4 * channel;
}

uint32_t dm_exec(DmChannelRegs* regs, uint32_t channel, uint32_t pointer_word_bus_addr) {
  dm_channel_regs(regs, channel);
  nand_write_reg((pointer_word_bus_addr >> 3) | DM_CMD_PTR_START, regs->cmd_ptr);
  uint32_t polls = 0;
  uint32_t status = nand_read_reg(regs->status);
  while ((status & DM_STATUS_DONE) == 0) {
    if (++polls >= DM_POLL_LIMIT) return 1;
    status = nand_read_reg(regs->status);
  }
  // Results left in the channel are read out and dropped; the operation is
  // judged by the controller status words the list copied back.
  while ((status & DM_STATUS_RESULTS) != 0) {
    if (++polls >= DM_POLL_LIMIT) return 1;
    (void)nand_read_reg(regs->result);
    status = nand_read_reg(regs->status);
  }
  return 0;
}
