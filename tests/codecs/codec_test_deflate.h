// Driving the codecs' compressor the way the engine does.
#pragma once
#include <algorithm>

#include "codecs/codec_glue.h"
#include "codecs/comp_image_desc.h"
#include "codecs/deflate.h"
#include "engine/engine_addr.h"
#include "tests/codecs/codec_test_codecs.h"

// Installs blob as the new image's stored gzip header (in the arena).
inline void set_new_gzip_header(const Bytes& blob) {
  comp_new_desc.gzipHeader = blob.empty() ? 0 : eng_addr(arena_copy(blob));
  comp_new_desc.gzipHeaderLength = static_cast<uint32_t>(blob.size());
}

// Compresses in under the current flavour and flags: codec_compress over
// input pieces of in_chunk bytes and output pieces of out_chunk bytes, the
// last call with finish set until the stream is complete.
inline Bytes codec_deflate(const Bytes& in, size_t in_chunk, size_t out_chunk, uint16_t descriptor = 0) {
  const uint32_t end_before = arena_finish();
  CompressionStream* s = codec_compress_init(descriptor, 0, 0, 0, 0);
  if (s == nullptr) return {};
  Bytes out;
  Bytes piece(out_chunk);
  size_t pos = 0;
  int r = Z_OK;
  for (int guard = 0; guard < 10000000; guard++) {
    const size_t n = std::min(in_chunk, in.size() - pos);
    const bool last = pos + n == in.size();
    uint32_t used_out = 0, used_in = 0;
    r = codec_compress(s, in.data() + pos, piece.data(), static_cast<uint32_t>(piece.size()), static_cast<uint32_t>(n),
                       &used_out, &used_in, last ? 1 : 0);
    if (r < 0) break;
    out.insert(out.end(), piece.begin(), piece.begin() + used_out);
    pos += used_in;
    if (last && used_in == n && r == Z_STREAM_END) break;
  }
  codec_compress_end(s);
  if (arena_finish() != end_before) test_fail("compressor left memory allocated");
  if (r != Z_STREAM_END) return {};
  return out;
}
