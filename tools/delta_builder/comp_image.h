// Compressed images for the delta builder's compressed mode (host only):
// finding the chunks of an image, the codec parameters that reproduce each
// chunk byte for byte with the firmware's codecs, the uncompressed stream the
// delta is computed over, the chunk table the delta carries, and the
// recompression that turns an uncompressed stream back into the image.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// The kinds of compressed image and their CompressionType.
enum class CompKind : uint8_t {
  CORE = 1,     // one zlib stream (RFC 1950) at offset 0, raw bytes behind it
  CRAMFS = 3,   // mkfs.cramfs image: every page of every file a zlib stream
  ZIMAGE = 6,   // one gzip member at offset 0, raw bytes behind it
  PKZIP = 11,   // one raw deflate stream at offset 0, raw bytes behind it
  PARAM = 14,   // zlib streams and gzip members anywhere, per-chunk parameters
};

// "core", "cramfs", "zImage", "pkzip", "param"; false for any other name.
bool comp_kind_parse(const std::string& name, CompKind* kind);
const char* comp_kind_name(CompKind kind);

// The codec settings of one chunk: the stream flavour, CompressionFlags
// (level in bits 0-3, 0x40 block truncation test, 0x80 doubled literal
// buffer) and, for the gzip forms, the gzip header tail (FLG onwards).
struct CompParams {
  uint8_t flavour = 1;
  uint8_t flags = 6;
  std::vector<uint8_t> gzip_tail;
  bool operator==(const CompParams&) const = default;
};

struct CompBlock {
  uint32_t comp_end;      // compressed end offset in the image
  uint32_t uncomp_len;
};

struct CompChunkInfo {
  uint16_t type = 0;  // CompressionDescriptor (CodecTable entry 6)
  uint32_t comp_offset = 0, comp_size = 0;
  uint32_t uncomp_offset = 0, uncomp_size = 0;
  bool single_block = false;  // one block: blockSize 0x7FFFFFFF
  CompParams params;
  std::vector<CompBlock> blocks;
};

struct CompImage {
  CompKind kind = CompKind::CORE;
  uint32_t size = 0;          // flash bytes
  // Where the compressed image starts: the first program header's p_offset
  // for an image that starts with an ELF head, else 0. Cramfs block
  // pointers count from there.
  uint32_t base = 0;
  uint32_t block_size = 0;    // the chunk table's block size
  std::vector<CompChunkInfo> chunks;  // ascending, not overlapping
  std::vector<uint8_t> blob;          // StoredGzipHeader / parameter table
  std::vector<uint8_t> stream;        // the uncompressed stream
};

// Analyses an image of the given kind: chunks, their parameters (found by
// recompressing with the firmware's codecs until the bytes agree) and the
// uncompressed stream. "" or one line saying why (naming the chunk that no
// parameters reproduce).
std::string comp_analyse(const std::vector<uint8_t>& image, CompKind kind, CompImage* out);

// The chunk table of the delta for an image.
std::vector<uint8_t> comp_chunk_table(const CompImage& img);

// Where compressed position p lies in the uncompressed stream: the sector
// start convention of the compressed sections (raw stretches map one to
// one; inside a block, the block's uncompressed start plus the bytes the
// firmware's inflate produces from the block's bytes before p, rounded down
// to a multiple of 4).
uint32_t comp_uncomp_position(const CompImage& img, const std::vector<uint8_t>& image, uint32_t p);

// Whether decoding from compressed position at on needs a saved
// decompressor state: at lies strictly inside a block that is deflated (not
// stored as is).
bool comp_state_needed(const std::vector<CompChunkInfo>& chunks, uint64_t at);
// Whether compressed position at lies strictly inside a block that is
// deflated; start receives the block's compressed start.
bool comp_block_start_before(const std::vector<CompChunkInfo>& chunks, uint64_t at, uint32_t* start);

// A chunk table as read back from the delta.
struct CompTable {
  uint32_t block_size = 0;
  std::vector<CompChunkInfo> chunks;  // blocks with their compressed ends
  std::vector<uint8_t> blob;
};
// Reads one chunk table at pos (advanced); image_size bounds every offset.
// "" or why.
std::string comp_read_table(const std::vector<uint8_t>& bytes, size_t& pos, uint32_t image_size, CompTable* out);

// Unpacks an image by its table into the uncompressed stream (cramfs
// pointer tables read as 0, as the old image's are normalised). "" or why.
std::string comp_unpack(const std::vector<uint8_t>& image, CompKind kind, const CompTable& table,
                        std::vector<uint8_t>* stream);

// Recompresses an uncompressed stream into the image of the table, every
// block checked against its recorded compressed end; cramfs pointers are
// written relative to image_base. "" or why.
std::string comp_repack(const std::vector<uint8_t>& stream, CompKind kind, const CompTable& table, uint32_t image_size,
                        uint32_t image_base, std::vector<uint8_t>* image);

// The start of the compressed image behind an ELF head (see CompImage::base).
uint32_t comp_elf_base(const std::vector<uint8_t>& image);
