// Delta builder: from an old and a new image, the delta that the image core
// applies in place (host only, test data).
//
// The delta covers the new image with copy pieces (old bytes reused, with diff
// runs), literal gaps, an update order and a RAM-slot plan such that a power
// loss at any write is recoverable with the buffers the caller lends. The
// format choices are the "Delta format" entries of docs/decisions.md.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

enum class DeltaCodec {
  RAW,         // StreamCodec 0
  LZMA,        // StreamCodec 0x01: LZMA-alone, read through the stream buffer
  LZMA_WHOLE,  // StreamCodec 0x81: LZMA-alone, decompressed whole when opened
};

// One excluded range, offsets relative to the section base. With both offsets
// the bytes are the device's own: they are carried from the old to the new
// offset as they are (the new image's bytes there are not used). With only an
// old offset (new 0xFFFFFFFF) the old bytes are never reused; with only a new
// offset the new bytes are left out of the signatures.
struct DeltaExcludedRange {
  uint32_t old_offset;
  uint32_t new_offset;
  uint32_t length;
};

// Code-reference fix-ups (single-section deltas without IFS only).
struct DeltaFixupOptions {
  bool enabled = false;
  // The ELF files of the old and new version (both or neither): code kinds
  // and address regions from their sections and mapping symbols. Without
  // them both are guessed from the image bytes.
  std::vector<uint8_t> old_elf, new_elf;
};

struct DeltaBuildOptions {
  uint32_t sector_size = 131072;  // a whole number of flash blocks
  uint32_t num_buffers = 2;       // backup buffers the caller lends
  DeltaCodec codec = DeltaCodec::RAW;
  bool backup_tag = false;  // DeltaFlags 0x80
  // DeltaFlags bit 29: an XOR backup over all buffers instead of RAM slots.
  bool ifs = false;
  // Single-section deltas only: ranges left out of the signatures.
  std::vector<DeltaExcludedRange> excluded;
  // Offsets (multiples of sector_size) at which a further section starts; empty
  // for a single-section delta. Section i covers [split[i-1], split[i]) of both
  // images (the last one up to each image's end).
  std::vector<uint32_t> section_splits;
  // Sector numbers (relative to each section's base) of image sectors used as
  // internal buffers; they must lie outside the old and new image.
  std::vector<int16_t> internal_buffers;
  // Index of the buffer (backup buffers first, then internal ones) that holds
  // the kept data; it must not be the last buffer.
  uint32_t data_slot = 0;
  // 0: the builder's estimate.
  uint32_t ram_needed = 0;
  DeltaFixupOptions fixups;
  // CompressionType of a compressed image pair (1 core, 3 cramfs, 6 zImage,
  // 11 pkzip, 14 parameter table): one section over the uncompressed
  // streams, built by build_compressed_delta (comp_delta.h); 0 for a plain
  // image.
  uint8_t compressed = 0;
};

// What the builder decided, for tests and the command line.
struct DeltaSectionReport {
  uint32_t new_sectors = 0;
  uint32_t old_sectors = 0;
  std::vector<uint16_t> order;  // sectors rewritten, in update order
  uint32_t pieces = 0;
  uint32_t literal_bytes = 0;
  uint32_t diff_bytes = 0;
  uint32_t kept_bytes = 0;        // old bytes saved in the backup slot
  uint32_t literalized_bytes = 0;  // reuse given up because no slot had room
  uint32_t max_slot_fill = 0;      // largest fill of one slot period
  uint32_t fixup_candidates = 0;   // references the fix-up scan met
  uint32_t fixups = 0;             // of them marked "fix"
};

struct DeltaBuildReport {
  std::vector<DeltaSectionReport> sections;
  uint32_t ram_needed = 0;
  // Compressed mode: per image, its chunks and the codec settings that
  // reproduce them (as fota-codec takes them), one line each.
  std::vector<std::string> chunk_lines;
  // Compressed mode: what the engine's dry run said, when one was run.
  std::string engine_check;
};

struct DeltaBuildResult {
  std::vector<uint8_t> delta;  // empty on failure
  std::string error;           // why, on failure
  DeltaBuildReport report;
};

DeltaBuildResult build_delta_ex(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                const DeltaBuildOptions& options);

// The delta, or an empty vector when the options cannot be met (see
// build_delta_ex for the reason).
std::vector<uint8_t> build_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                 const DeltaBuildOptions& options);
