// The page commands: read, program and erase as data-mover lists.
#include "board/nand/nand_driver.h"
#include "board/nand/nand_list.h"
#include "board/nand/nand_regs.h"
#include "board/platform/bus_addr.h"

namespace {

// Command block words of a page read or write; one {flash status, buffer
// status} pair per codeword follows.
enum : uint32_t { W_CMD = 0, W_ADDR0, W_ADDR1, W_CS, W_CFG0, W_CFG1, W_EXEC, W_ECC, W_SAVED, W_PAIRS };
// Command block words of a block erase.
enum : uint32_t { E_CMD = 0, E_ADDR0, E_ADDR1, E_CS, E_EXEC, E_STATUS, E_CFG0, E_CFG1, E_CLEAR, E_RSTATUS };

// Register values and transfer size for one ECC layout; codeword is the number of bytes moved for
// each 512 bytes of page size.
struct PageLayout {
  uint32_t cfg0;
  uint32_t cfg1;
  uint32_t codeword;
  uint32_t ecc_value;
  uint32_t read_cmd;
};

// An unknown layout returns false and leaves *out unset, so callers must stop before using it.
bool page_layout(uint32_t layout, PageLayout* out) {
  switch (layout) {
    case ECC_LAYOUT_MAIN:
      *out = {nand_device.cfg0_main, nand_device.cfg1_main, 516, 515, NAND_CMD_PAGE_READ_ECC};
      return true;
    case ECC_LAYOUT_BOOT:
      *out = {nand_device.cfg0_boot, nand_device.cfg1_boot, 512, 511, NAND_CMD_PAGE_READ_ECC};
      return true;
    case ECC_LAYOUT_RAW:
      *out = {nand_device.cfg0_raw, nand_device.cfg1_raw, 528, 511, NAND_CMD_PAGE_READ_RAW};
      return true;
    default: return false;
  }
}

bool status_failed(uint32_t flash_status) { return (flash_status & NAND_STATUS_ERROR_MASK) != 0; }

// The list shared by reads and writes; `write` moves the codewords to the
// controller before exec instead of out of it after the status copy.
uint32_t run_page_list(DataMoverCommand* list, NandCmdBlock* block, uint32_t page, uint32_t buffer_bus,
                       const PageLayout& l, uint32_t cmd, bool write, uint32_t codewords) {
  uint32_t* w = block->words;
  w[W_CMD] = cmd;
  // The low 16 page bits go in the upper half of the first address word and the next eight in the
  // second: page 0x12345 gives 0x23450000 and 0x01.
  w[W_ADDR0] = page << 16;
  w[W_ADDR1] = (page >> 16) & 0xFF;
  w[W_CS] = 4;
  w[W_CFG0] = l.cfg0;
  w[W_CFG1] = l.cfg1;
  w[W_EXEC] = 1;
  w[W_ECC] = l.ecc_value;
  w[W_SAVED] = 0;
  // The block is reused, so the pairs are preset to keep the results of an earlier operation from
  // passing as new ones.
  for (uint32_t k = 0; k < codewords; k++) {
    w[W_PAIRS + 2 * k] = NAND_RESULT_UNWRITTEN;
    w[W_PAIRS + 2 * k + 1] = NAND_RESULT_UNWRITTEN;
  }
  NandListBuilder b{list, 0};
  // The register is saved first and put back by the list's last record, because the first
  // codeword's records overwrite it.
  b.add(DM_FLAG_FIRST, NAND_ECC_BUF_CFG, nand_block_word(block, W_SAVED), 4);
  for (uint32_t k = 0; k < codewords; k++) {
    if (k == 0) {
      // Sixteen bytes load the command, both address words and the chip select in one go; later
      // codewords repeat only the command.
      b.add(DM_FLAG_CMD, nand_block_word(block, W_CMD), NAND_FLASH_CMD, 16);
      b.add(0, nand_block_word(block, W_CFG0), NAND_CFG0, 8);
      b.add(0, nand_block_word(block, W_ECC), NAND_ECC_BUF_CFG, 4);
    } else {
      b.add(DM_FLAG_CMD, nand_block_word(block, W_CMD), NAND_FLASH_CMD, 4);
    }
    // Codewords lie back to back in memory: in the main layout the fourth starts at 3 * 516 =
    // 1548.
    const uint32_t data = buffer_bus + k * l.codeword;
    if (write) b.add(0, data, NAND_CODEWORD_BUFFER, l.codeword);
    b.add(0, nand_block_word(block, W_EXEC), NAND_EXEC, 4);
    b.add(DM_FLAG_STATUS, NAND_FLASH_STATUS, nand_block_word(block, W_PAIRS + 2 * k), 8);
    if (!write) b.add(0, NAND_CODEWORD_BUFFER, data, l.codeword);
  }
  b.add(DM_FLAG_LAST, nand_block_word(block, W_SAVED), NAND_ECC_BUF_CFG, 4);
  return b.run(block);
}

}  // namespace

NandStatus nand_cmd_read_page(DataMoverCommand* list, NandCmdBlock* block, uint32_t page, void* buffer,
                              uint32_t layout) {
  PageLayout l;
  if (!page_layout(layout, &l)) return NAND_OUT_OF_RANGE;
  if (!nand_device_present()) return NAND_FAILURE;
  const uint32_t n = nand_device.page_size / 512;
  if (run_page_list(list, block, page, bus_addr(buffer), l, l.read_cmd, false, n) != 0) return NAND_FAILURE;
  const uint32_t* pairs = block->words + W_PAIRS;
  // The upper half of the last codeword's buffer status must read 0xFFFF, or the block counts as
  // bad. It is tested before the flash status words, so a marked block is reported as bad even if
  // its codewords fail too. With four codewords the word is pairs[7].
  if (layout != ECC_LAYOUT_RAW && (pairs[2 * (n - 1) + 1] >> 16) != 0xFFFF) return NAND_BAD_BLOCK;
  for (uint32_t k = 0; k < n; k++)
    if (status_failed(pairs[2 * k])) return NAND_FAILURE;
  return NAND_OK;
}

NandStatus nand_cmd_write_page(DataMoverCommand* list, NandCmdBlock* block, uint32_t page, const void* buffer,
                               uint32_t layout) {
  PageLayout l;
  if (!page_layout(layout, &l)) return NAND_OUT_OF_RANGE;
  if (!nand_device_present()) return NAND_FAILURE;
  const uint32_t n = nand_device.page_size / 512;
  if (run_page_list(list, block, page, bus_addr(buffer), l, NAND_CMD_PAGE_WRITE, true, n) != 0) return NAND_FAILURE;
  const uint32_t* pairs = block->words + W_PAIRS;
  // A write must also show the ready bit in each codeword's status, which a read does not ask for.
  for (uint32_t k = 0; k < n; k++)
    if (status_failed(pairs[2 * k]) || (pairs[2 * k] & NAND_STATUS_READY) == 0) return NAND_FAILURE;
  return NAND_OK;
}

NandStatus nand_cmd_erase_block(DataMoverCommand* list, NandCmdBlock* block, uint32_t page, uint32_t layout) {
  // The page must be the first of a 64-page block, so page 128 passes and page 130 is refused.
  if (page % 64 != 0) return NAND_OUT_OF_RANGE;
  uint32_t cfg0, cfg1;
  if (layout == ECC_LAYOUT_MAIN) {
    cfg0 = nand_device.cfg0_main;
    cfg1 = nand_device.cfg1_main;
  } else if (layout == ECC_LAYOUT_BOOT) {
    cfg0 = nand_device.cfg0_boot;
    cfg1 = nand_device.cfg1_boot;
  } else {
    return NAND_OUT_OF_RANGE;
  }
  if (!nand_device_present()) return NAND_FAILURE;
  uint32_t* w = block->words;
  w[E_CMD] = NAND_CMD_BLOCK_ERASE;
  // An erase takes the page number unshifted, unlike a read or write.
  w[E_ADDR0] = page;
  w[E_ADDR1] = page & 63;
  w[E_CS] = 4;
  w[E_EXEC] = 1;
  // Preset to a failing value: an erase the data mover never reported back
  // must not read as done.
  w[E_STATUS] = NAND_RESULT_UNWRITTEN;
  // The mask clears bits 6-8, where nand_configure put the codeword count less one, and bits
  // 27-29, so that the chip's own erase field can be set from bit 27 up.
  w[E_CFG0] = (cfg0 & 0xC7FFFE3Fu) | (nand_device.cfg0_erase_field27 << 27);
  w[E_CFG1] = cfg1;
  w[E_CLEAR] = 0x20;
  w[E_RSTATUS] = 0xC0;
  NandListBuilder b{list, 0};
  b.add(DM_FLAG_FIRST | DM_FLAG_CMD, nand_block_word(block, E_CMD), NAND_FLASH_CMD, 16);
  b.add(0, nand_block_word(block, E_CFG0), NAND_CFG0, 8);
  b.add(0, nand_block_word(block, E_EXEC), NAND_EXEC, 4);
  b.add(DM_FLAG_STATUS, NAND_FLASH_STATUS, nand_block_word(block, E_STATUS), 4);
  // Must follow the status copy, since this write goes to the same register.
  b.add(0, nand_block_word(block, E_CLEAR), NAND_FLASH_STATUS, 4);
  b.add(DM_FLAG_LAST, nand_block_word(block, E_RSTATUS), NAND_READ_STATUS, 4);
  if (b.run(block) != 0) return NAND_FAILURE;
  const uint32_t status = w[E_STATUS];
  if (status_failed(status) || (status & NAND_STATUS_READY) == 0) return NAND_FAILURE;
  return NAND_OK;
}
