// The builder's compressed mode: a delta section over the uncompressed
// streams of two compressed images (CompressionType in DeltaFlags), checked
// by the builder's own decoder before it is accepted.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/delta_builder/comp_image.h"
#include "tools/delta_builder/comp_slots.h"
#include "tools/delta_builder/delta_builder.h"

// The compressed section's delta (options.compressed names the kind); an
// empty delta and the reason on failure, also when the decoder does not
// rebuild the new image from it exactly.
DeltaBuildResult build_compressed_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                        const DeltaBuildOptions& options);

// The engine's dry run of a candidate delta over the old image.
struct CompEngineVerdict {
  enum Kind { REPRODUCED, REFUSED, NOT_TAKEN } kind = REPRODUCED;
  std::string why;  // REFUSED: the engine's failure; NOT_TAKEN: why no check ran
};
// NOT_TAKEN: an engine that refuses the compression type as such (no
// compressed update in it) or could not be run.
using CompEngineCheck = std::function<CompEngineVerdict(const std::vector<uint8_t>& delta)>;
// As above, accepted only when engine_check says the engine gives the new
// image. The plan with whole-sector copies only is made too, and the smaller
// of the two is tried first, then the other; then every reuse the backup
// buffers would keep given up as literals; then no reuse of old bytes at
// all. When every one is refused, an empty delta and the engine's reason.
// An engine that does not take the compression type leaves the decoder's
// check alone in force. report.engine_check says which.
DeltaBuildResult build_compressed_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                        const DeltaBuildOptions& options, const CompEngineCheck& engine_check);

// Applies a compressed delta (one section) to the old image: unpacks the old
// image by its chunk table, rebuilds the new uncompressed stream, recompresses
// it with the recorded parameters and checks every signature. Independent of
// the builder's own tables: everything is read back from the delta.
struct CompDecodeResult {
  bool ok = false;
  std::string error;
  std::vector<uint8_t> image;
  uint8_t comp_type = 0;
  uint32_t new_chunks = 0, old_chunks = 0;
  std::vector<uint32_t> new_sector_sizes, old_sector_sizes;  // uncompressed
  std::vector<std::vector<CompSlotRecord>> slots;  // per buffer, as the image core reads them
  std::vector<uint32_t> whole_writers;  // order positions whose old sector a buffer copies whole
  std::vector<uint16_t> order;          // the update order
  std::vector<CompKeptRun> kept_runs;   // kept old bytes per writer and reader position
  uint64_t kept_bytes = 0;              // their sum
};
CompDecodeResult comp_delta_decode(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old_image);

// zlib's CRC-32 of n bytes (n of any size): the section's signatures.
uint32_t comp_crc32(const uint8_t* p, size_t n);
