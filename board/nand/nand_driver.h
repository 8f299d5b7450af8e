// NAND controller and data mover driver: chip identification, geometry and
// the four page-level commands. Only the raw partition layer calls the
// commands; every command runs to completion before it returns.
#pragma once
#include <stdint.h>

#include "board/nand/data_mover.h"
#include "board/nand/nand_status.h"

// Geometry of the detected chip; all 0 until nand_identify finds it.
struct NandGeometry {
  uint32_t page_size;
  uint32_t block_size;
  uint32_t pages_per_block;
};

enum NandDeviceType : uint32_t {
  NAND_DEVICE_NONE = 0,
  NAND_DEVICE_8BIT = 1,
  NAND_DEVICE_16BIT = 2,
};

// The uncached DMA area of the driver. Everything the data mover reads or
// writes lies here: the channel registers, the command block, the command
// lists and the page buffers, each sized for the largest supported page.
struct NandCmdBlock {
  uint32_t pointer_word;  // names the current list; 8-byte aligned
  uint32_t reserved[3];
  uint32_t words[252];    // register values and results of the current command
};
static_assert(sizeof(NandCmdBlock) == 1024);

struct NandDmaArea {
  DmChannelRegs channel;
  uint32_t pad[4];
  NandCmdBlock block;
  DataMoverCommand list[DM_LIST_RECORDS];
  uint8_t blank_buffer[4224];  // blank-page test
  uint8_t mark_buffer[4224];   // bad-block mark reads
  uint8_t read_buffer[4224];   // page reads
  uint8_t write_buffer[4224];  // page writes and marks
};

// The driver's state (the command lists live in the DMA area, since the
// data mover reads them).
struct NandDevice {
  uint32_t id_word;
  uint32_t maker;
  uint32_t device;
  uint32_t page_size;
  uint32_t device_type;  // NandDeviceType
  uint32_t cfg0_main;
  uint32_t cfg1_field17;
  uint32_t cfg1_field2;
  uint32_t cfg1_main;
  uint32_t cfg0_boot;
  uint32_t cfg1_boot;
  uint32_t cfg0_raw;
  uint32_t cfg1_raw;
  uint32_t cfg0_erase_field27;
  DataMoverCommand* list;  // in the DMA area
  uint32_t two_page_mark;
};

extern NandDevice nand_device;
extern NandGeometry nand_geometry;
// The driver's DMA area; nullptr before nand_init.
NandDmaArea* nand_dma_area();

// Always 1.
int32_t nand_present();
// Controller and data mover set-up, identification, configuration.
// 0 ready; -1 when no supported chip answers, configuration reads back 0, or
// the DMA section has no room for the driver's area.
int32_t nand_init();

uint32_t nand_page_size();
uint32_t nand_block_size();
int32_t nand_pages_per_block();
void nand_set_page_size(uint32_t value);
void nand_set_block_size(uint32_t value);
void nand_set_pages_per_block(uint32_t value);

// Reads the ID word and matches it against the supported table; sets the
// device type (NAND_DEVICE_NONE when nothing matches) and the geometry.
void nand_identify(DataMoverCommand* list, NandCmdBlock* block);
// Stores the ID word, maker and device byte. 0.
uint32_t nand_read_id(DataMoverCommand* list, NandCmdBlock* block);
// Derives the configuration words of the three layouts. 0, or -1 when a
// configuration word read back from the controller is 0 (or the channel hung).
int32_t nand_configure(DataMoverCommand* list, NandCmdBlock* block);

// Blocks of the identified chip (0 without one).
uint32_t nand_chip_blocks();
// True when a supported chip was identified.
bool nand_device_present();
// Bytes one page moves through the page buffer in `layout` (codewords back
// to back); 0 for an unknown layout or without a device.
uint32_t nand_layout_page_bytes(uint32_t layout);

// Page commands. `page` is absolute (block x 64 + page in block). `buffer`
// must lie in the DMA area (the data mover reads or writes it) and hold
// nand_layout_page_bytes(layout) bytes.
// Read: 0; -2 the page carries a bad-block mark (not in raw layout); -1 a
// status error, uncorrectable data or a hung channel; -3 unknown layout.
NandStatus nand_cmd_read_page(DataMoverCommand* list, NandCmdBlock* block, uint32_t page, void* buffer,
                              uint32_t layout);
// Program: 0; -1 on a status error, a status without the ready bit, or a
// hung channel; -3 unknown layout. A power cut may leave the page torn.
NandStatus nand_cmd_write_page(DataMoverCommand* list, NandCmdBlock* block, uint32_t page, const void* buffer,
                               uint32_t layout);
// Erase of the block whose first page is `page`: 0; -1 as for a program; -3
// for a page that is not a block start or a layout other than 0 and 1.
NandStatus nand_cmd_erase_block(DataMoverCommand* list, NandCmdBlock* block, uint32_t page, uint32_t layout);
