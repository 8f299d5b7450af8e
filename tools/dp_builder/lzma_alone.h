// LZMA-alone encoding (13-byte header with the decoded size stored, then
// the raw LZMA data), for the deployment package builder.
#pragma once
#include <stdint.h>

#include <vector>

namespace dp_builder {

// preset 0-9; dict_size 0 keeps the preset's dictionary.
std::vector<uint8_t> lzma_alone_encode(const std::vector<uint8_t>& data, uint32_t preset = 6, uint32_t dict_size = 0);

}  // namespace dp_builder
