// NAND flash controller and data-mover registers.
#pragma once
#include <stdint.h>

constexpr uint32_t NAND_BASE = 0xA0200000;
constexpr uint32_t NAND_FLASH_CMD = NAND_BASE + 0x00;       // command; cmd, addr0, addr1, chip select in a row
constexpr uint32_t NAND_ADDR0 = NAND_BASE + 0x04;           // page << 16 (page commands)
constexpr uint32_t NAND_ADDR1 = NAND_BASE + 0x08;           // page >> 16
constexpr uint32_t NAND_CHIP_SELECT = NAND_BASE + 0x0C;     // 4: the flash chip
constexpr uint32_t NAND_EXEC = NAND_BASE + 0x10;            // write 1: run one codeword step
constexpr uint32_t NAND_FLASH_STATUS = NAND_BASE + 0x14;    // followed by the buffer status
constexpr uint32_t NAND_BUFFER_STATUS = NAND_BASE + 0x18;   // bits 16-31: bad-block bytes
constexpr uint32_t NAND_CFG0 = NAND_BASE + 0x20;
constexpr uint32_t NAND_CFG1 = NAND_BASE + 0x24;
constexpr uint32_t NAND_READ_ID = NAND_BASE + 0x40;
constexpr uint32_t NAND_READ_STATUS = NAND_BASE + 0x44;
constexpr uint32_t NAND_REG_60 = NAND_BASE + 0x60;          // read once at identification
constexpr uint32_t NAND_REG_E0 = NAND_BASE + 0xE0;          // saved and cleared around the ID read
constexpr uint32_t NAND_ECC_BUF_CFG = NAND_BASE + 0xF0;
constexpr uint32_t NAND_CODEWORD_BUFFER = NAND_BASE + 0x100;

constexpr uint32_t NAND_CMD_READ_ID = 0x0B;
constexpr uint32_t NAND_CMD_PAGE_READ_ECC = 0x33;
constexpr uint32_t NAND_CMD_PAGE_READ_RAW = 0x32;
constexpr uint32_t NAND_CMD_PAGE_WRITE = 0x36;
constexpr uint32_t NAND_CMD_BLOCK_ERASE = 0x3A;

constexpr uint32_t NAND_STATUS_ERROR_MASK = 0x110;   // operation or address error
constexpr uint32_t NAND_STATUS_READY = 0x80;         // must be set after a write or erase

// Registers read once and discarded before the ID read.
constexpr uint32_t NAND_TOUCH_REGS[] = {0xA0000000, 0xA0000004, 0xA0000030, 0xA0000040, 0xA0000044,
                                        0xA0000048, 0xA000004C, 0xA0200040, 0xA0200060, 0xAC200380};

constexpr uint32_t DM_BASE = 0xAC200000;
constexpr uint32_t DM_CMD_PTR = DM_BASE + 0x000;     // + 4 x channel
constexpr uint32_t DM_RESULT = DM_BASE + 0x040;      // + 4 x channel
constexpr uint32_t DM_STATUS = DM_BASE + 0x200;      // + 4 x channel
constexpr uint32_t DM_CONFIG = DM_BASE + 0x300;      // + 4 x channel
constexpr uint32_t DM_STATUS_DONE = 0x2;             // bit 1: the list has run
constexpr uint32_t DM_STATUS_RESULTS = 0xE0000000;   // bits 29-31: results to drain
constexpr uint32_t DM_CMD_PTR_START = 0x20000000;
constexpr uint32_t DM_NAND_CHANNEL = 3;

// Data-mover set-up that nand_init writes once, in this order: four words of
// the channel groups and three of the channel security, then the channel
// configurations (DM_CONFIG) and the clear word behind them.
struct DmSetupWrite {
  uint32_t address;
  uint32_t value;
};
constexpr DmSetupWrite DM_SETUP_WRITES[] = {
    {DM_BASE + 0x240, 0x41805},    {DM_BASE + 0x244, 0x641805},   {DM_BASE + 0x248, 0x41805},
    {DM_BASE + 0x24C, 0x841805},   {DM_BASE + 0x390, 0xCF400008}, {DM_BASE + 0x394, 0x3F000008},
    {DM_BASE + 0x398, 0xAFA00008},
};
constexpr uint32_t DM_CHANNEL_CONFIG_VALUE = 3;  // every channel, DM_CONFIG + 4 x channel
constexpr uint32_t DM_SETUP_CLEAR = DM_BASE + 0x3D0;  // written 0
constexpr uint32_t NAND_CHIP_SELECT_FLASH = 4;
