// One fuzz input through the codecs' inflate: a one-shot decode, a decode
// cut in two and resumed from its checkpoint, and a replay of the input as
// a checkpoint record. Returns false (after printing why) when a result is
// inconsistent with the system zlib; memory faults show under the
// sanitizers.
#pragma once
#include <stddef.h>
#include <stdint.h>

bool fuzz_inflate_one(const uint8_t* data, size_t size);
