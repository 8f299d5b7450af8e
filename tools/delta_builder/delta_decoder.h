// Independent decoder of deltas (host only, for tests): applies a delta to an
// old image in memory, from the format alone, and checks every signature and
// table on the way. It is not an in-place update: it reads the old image and
// writes a fresh new one.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// One period of a buffer's slot list, as read.
struct DecodedSlotRecord {
  uint16_t from;
  uint16_t pos;
  uint16_t span;
  uint32_t used;
};

struct DecodedPiece {
  uint32_t old_offset, new_offset, length;
  std::vector<uint32_t> runs;  // copy, diff, ..., copy
};

struct DecodedSection {
  uint32_t words[22];
  uint32_t old_size, new_size, old_image_sig;
  uint8_t codec;
  std::vector<uint32_t> excluded;  // old, new, length triples
  std::vector<int16_t> internal_buffers;
  std::vector<uint16_t> order;  // the listed sectors (K entries)
  std::vector<std::vector<DecodedSlotRecord>> slot_lists;  // closing record included
  std::vector<uint32_t> old_sigs, new_sigs;
  std::vector<DecodedPiece> pieces;  // as walked
  uint32_t groups = 0;
  std::vector<bool> group_start;  // per piece: the walk step to it opened a group
};

struct DecodeResult {
  bool ok = false;
  std::string error;
  std::vector<uint8_t> image;  // the new image
  uint32_t first_words[22] = {};
  std::vector<DecodedSection> sections;
};

// Parses the delta and applies it to old_image.
DecodeResult delta_decode(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old_image);

// An LZMA-alone stream of the format decoded; false with the reason.
bool lzma_alone_unpack(const uint8_t* p, size_t n, std::vector<uint8_t>& out, std::string& why);

// The escaped integer readers of the format, over bytes (for vectors).
// Each advances pos; false when the bytes run out.
bool decode_esc(const std::vector<uint8_t>& b, size_t& pos, uint32_t& v);
bool decode_sesc(const std::vector<uint8_t>& b, size_t& pos, int32_t& v);
