// The work whose instructions the ARM instruction-count bench counts, the
// same source on the ARM core and on the host: the engine applying a raw
// and an LZMA delta to a 64 KiB image, and the codecs' inflate and deflate
// (level 6) of 64 KiB. Every mode first loads the fixtures ("setup" does
// only that), so the difference of two counts is the work alone.
#pragma once
#include <stdint.h>

// Reads a whole fixture file: its size, or -1.
using IcountLoadFn = int32_t (*)(const char* path, uint8_t* buffer, uint32_t room);

struct IcountResult {
  bool ok;            // the work gave the expected bytes
  uint32_t out_bytes; // bytes the work produced
  uint32_t in_bytes;  // bytes it consumed (the delta or the stream's input)
};

// mode: "setup", "raw", "lzma", "inflate" or "deflate"; ram: 8 MiB of
// engine RAM (an 8-byte aligned engine address).
IcountResult icount_run(const char* mode, IcountLoadFn load, uint8_t* ram);
