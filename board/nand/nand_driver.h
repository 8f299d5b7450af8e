// NAND controller and data mover driver: chip identification and geometry.
#pragma once
#include <stdint.h>

// Always 1.
int32_t nand_present();
// Controller and data mover set-up, identification, configuration.
// 0 ready; -1 when no supported chip answers or configuration reads back 0.
int32_t nand_init();

uint32_t nand_page_size();
uint32_t nand_block_size();
int32_t nand_pages_per_block();
