// Results of the NAND driver and the raw partition layer. Every flash
// operation answers a NandStatus: 0 done, a negative value the failure;
// routines that count bytes say so in raw_partition.h.
#pragma once
#include <stdint.h>

// Result of every flash operation.
enum NandStatus : int32_t {
  NAND_OK = 0,
  NAND_FAILURE = -1,
  NAND_BAD_BLOCK = -2,
  NAND_OUT_OF_RANGE = -3,
};

enum EccLayout : uint32_t {
  ECC_LAYOUT_MAIN = 0,   // 516-byte codewords
  ECC_LAYOUT_BOOT = 1,   // 512-byte codewords
  ECC_LAYOUT_RAW = 255,  // 528-byte codewords, no ECC
};
