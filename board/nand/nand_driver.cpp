// Bring-up, identification and configuration of the NAND controller.
#include "board/nand/nand_driver.h"

#include "board/nand/nand_chip_table.h"
#include "board/nand/nand_io.h"
#include "board/nand/nand_list.h"
#include "board/nand/nand_regs.h"
#include "board/platform/bus_addr.h"
#include "board/platform/dma_region.h"
#include "board/platform/mem_ops.h"

NandDevice nand_device;
NandGeometry nand_geometry;

namespace {
// Allocated once by nand_init and kept for later calls; null until that allocation has succeeded.
NandDmaArea* g_area;
uint32_t g_chip_blocks;

// Command block words of the ID read and of the configuration read.
enum : uint32_t { ID_WORD = 0, ID_SAVED_E0, ID_ZERO, ID_CS, ID_CMD, ID_EXEC, ID_STATUS, ID_CFG0 };
enum : uint32_t { CFG_CFG0 = 0, CFG_CFG1 };
}  // namespace

NandDmaArea* nand_dma_area() { return g_area; }

int32_t nand_present() { return 1; }

uint32_t nand_page_size() { return nand_geometry.page_size; }
uint32_t nand_block_size() { return nand_geometry.block_size; }
int32_t nand_pages_per_block() { return static_cast<int32_t>(nand_geometry.pages_per_block); }
// These setters change only the reported geometry; transfers go by nand_device.page_size.
void nand_set_page_size(uint32_t value) { nand_geometry.page_size = value; }
void nand_set_block_size(uint32_t value) { nand_geometry.block_size = value; }
void nand_set_pages_per_block(uint32_t value) { nand_geometry.pages_per_block = value; }

// The area holds the lists and buffers, and the type is a bus width only after a chip record has
// matched, so both are needed before a page or block command.
bool nand_device_present() {
  return g_area != nullptr &&
         (nand_device.device_type == NAND_DEVICE_8BIT || nand_device.device_type == NAND_DEVICE_16BIT);
}

// For a 2048-byte page, four codewords give 2064, 2048 and 2112 bytes in the main, boot and raw
// layouts. An unknown layout gives 0, as does a page size that is still 0.
uint32_t nand_layout_page_bytes(uint32_t layout) {
  const uint32_t n = nand_device.page_size / 512;
  switch (layout) {
    case ECC_LAYOUT_MAIN: return n * 516;
    case ECC_LAYOUT_BOOT: return n * 512;
    case ECC_LAYOUT_RAW: return n * 528;
    default: return 0;
  }
}

static void nand_touch_registers() {
  for (uint32_t addr : NAND_TOUCH_REGS) (void)nand_read_reg(addr);
}

// The return value is 0 in every case; the ID is left in nand_device, and is 0 there when the
// channel hung. g_area must be allocated first, since dm_exec stores the channel's register
// addresses in it.
uint32_t nand_read_id(DataMoverCommand* list, NandCmdBlock* block) {
  nand_touch_registers();
  block->words[ID_WORD] = 0;
  block->words[ID_SAVED_E0] = 0;
  block->words[ID_ZERO] = 0;
  block->words[ID_CS] = 4;
  block->words[ID_CMD] = NAND_CMD_READ_ID;
  block->words[ID_EXEC] = 1;
  block->words[ID_STATUS] = NAND_RESULT_UNWRITTEN;
  block->words[ID_CFG0] = 0xAAD40000;
  // The copy of the ID register ends the list: the register holds the ID
  // that the boot chain read, and the 0x0B sequence behind it stays unrun.
  NandListBuilder b{list, 0};
  b.add(DM_FLAG_FIRST | 0x80000000u, NAND_READ_ID, nand_block_word(block, ID_WORD), 4);
  b.add(0, NAND_REG_E0, nand_block_word(block, ID_SAVED_E0), 4);
  b.add(0, nand_block_word(block, ID_ZERO), NAND_REG_E0, 4);
  b.add(0, nand_block_word(block, ID_CS), NAND_CHIP_SELECT, 4);
  b.add(DM_FLAG_CMD, nand_block_word(block, ID_CMD), NAND_FLASH_CMD, 4);
  b.add(0, nand_block_word(block, ID_EXEC), NAND_EXEC, 4);
  b.add(DM_FLAG_STATUS, NAND_FLASH_STATUS, nand_block_word(block, ID_STATUS), 4);
  b.add(DM_FLAG_FIRST, nand_block_word(block, ID_CFG0), NAND_CFG0, 4);
  b.add(DM_FLAG_LAST, nand_block_word(block, ID_SAVED_E0), NAND_REG_E0, 4);
  // The list is complete; only its first record runs (it carries bit 31).
  block->pointer_word = dm_list_pointer_word(bus_addr(list));
  if (dm_exec(&g_area->channel, DM_NAND_CHANNEL, bus_addr(&block->pointer_word)) != 0)
    block->words[ID_WORD] = 0;  // a hung channel identifies nothing
  const uint32_t id = block->words[ID_WORD];
  nand_device.id_word = id;
  nand_device.maker = id & 0xFF;
  nand_device.device = (id >> 8) & 0xFF;
  return 0;
}

void nand_identify(DataMoverCommand* list, NandCmdBlock* block) {
  nand_read_id(list, block);
  const uint32_t id = nand_device.id_word;
  // The first matching record wins. A match with an unusable page size ends the search, and the
  // chip counts as absent.
  for (uint32_t i = 1; i < NAND_CHIP_RECORDS; i++) {
    const SupportedNandChip& c = SupportedNandChipTable[i];
    // XOR leaves the bits that differ and the mask keeps those that matter: with mask 0xFFFF, IDs
    // 0x15678 and 0x5678 match.
    if (((id ^ c.id) & c.id_mask) != 0) continue;
    // The page buffers are sized for the largest page of the table.
    if (c.page_size == 0 || c.page_size > NAND_MAX_PAGE_SIZE || c.page_size % 512 != 0) break;
    nand_device.device_type = c.wide_bus ? NAND_DEVICE_16BIT : NAND_DEVICE_8BIT;
    nand_device.two_page_mark = c.two_page_mark;
    nand_device.cfg1_field17 = c.cfg1_field17;
    nand_device.cfg0_erase_field27 = c.cfg0_erase_field27;
    nand_device.cfg1_field2 = c.cfg1_field2;
    nand_device.page_size = c.page_size;
    nand_set_page_size(c.page_size);
    nand_set_block_size(c.block_size);
    // A 131072-byte block of 2048-byte pages gives 64, the block length that the erase command's
    // page check assumes.
    nand_set_pages_per_block(c.block_size / c.page_size);
    g_chip_blocks = c.device_size / c.block_size;
    return;
  }
  // Clearing the type is enough to stop the page and block commands, which check
  // nand_device_present().
  nand_device.device_type = NAND_DEVICE_NONE;
  g_chip_blocks = 0;
}

uint32_t nand_chip_blocks() { return nand_device_present() ? g_chip_blocks : 0; }

int32_t nand_configure(DataMoverCommand* list, NandCmdBlock* block) {
  block->words[CFG_CFG0] = 0;
  block->words[CFG_CFG1] = 0;
  NandListBuilder b{list, 0};
  b.add(DM_FLAG_FIRST, NAND_CFG0, nand_block_word(block, CFG_CFG0), 4);
  b.add(DM_FLAG_LAST, NAND_CFG1, nand_block_word(block, CFG_CFG1), 4);
  if (b.run(block) != 0) return -1;
  // A zero in either register counts as a failure before any value is built. The words were preset
  // to 0, so a copy that never arrived is caught too.
  if (block->words[CFG_CFG0] == 0 || block->words[CFG_CFG1] == 0) return -1;

  const uint32_t page = nand_device.page_size;
  const uint32_t n = page / 512;
  // Codeword count less one, from bit 6 up: a 2048-byte page gives 3 << 6 = 0xC0.
  const uint32_t c = (n - 1) << 6;
  const uint32_t m = (nand_device.cfg1_field2 << 2) | (nand_device.cfg1_field17 << 17);
  // Position of the first spare byte, counted from 1, inside the last 528-byte codeword: a
  // 2048-byte page gives 2049 - 3 * 528 = 465.
  const uint32_t bad_block_byte = page + 1 - (n - 1) * 528;
  const uint32_t w = nand_device.device_type == NAND_DEVICE_16BIT ? 2 : 0;
  // The values are only stored here; the command lists load them into the controller.
  nand_device.cfg0_main = c | 0xA8540800u | (nand_device.device_type == NAND_DEVICE_8BIT ? 0x800000u : 0u);
  nand_device.cfg0_boot = c | 0xAA540000u;
  nand_device.cfg0_raw = c | 0xA8042000u;
  nand_device.cfg1_main = m | (bad_block_byte << 6) | w;
  nand_device.cfg1_boot = nand_device.cfg1_main;
  nand_device.cfg1_raw = m | 0x10441u | w;
  return 0;
}

int32_t nand_init() {
  if (g_area == nullptr) {
    g_area = static_cast<NandDmaArea*>(dma_alloc(sizeof(NandDmaArea), 32));
    if (g_area == nullptr) return -1;
  }
  nand_device.list = g_area->list;

  // The data mover and the chip select are set up first, because nand_identify already runs a list
  // on a channel.
  for (const DmSetupWrite& w : DM_SETUP_WRITES) nand_write_reg(w.value, w.address);
  for (uint32_t ch = 0; ch < 4; ch++) nand_write_reg(DM_CHANNEL_CONFIG_VALUE, DM_CONFIG + 4 * ch);
  nand_write_reg(0, DM_SETUP_CLEAR);
  nand_write_reg(NAND_CHIP_SELECT_FLASH, NAND_CHIP_SELECT);

  nand_identify(nand_device.list, &g_area->block);
  if (nand_device.device_type != NAND_DEVICE_8BIT && nand_device.device_type != NAND_DEVICE_16BIT) return -1;
  return nand_configure(nand_device.list, &g_area->block);
}
