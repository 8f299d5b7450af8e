/*
 * Turns the fields of a gzip header into bytes and runs the compressor or the inflater over a
 * whole buffer, piece by piece. Both drivers offer input in slices, let the codec fill one reused
 * room, and append what each call produced to out. Their loops end on the codec's end code, on an
 * error, or when nothing can move any more, and why then holds the reason for a failure. The
 * inflater draws on the engine arena, so arena_reset must have run before it.
 */
#include "tools/fota_codec/codec_drive.h"

#include <algorithm>

#include "codecs/codec_glue.h"
#include "codecs/inflate.h"
#include "engine/installer/mal.h"

// Without a name the blob is 9 bytes; the name "a" with 0x08 set makes it 11. A name without that
// bit is ignored, and only the low bytes of flavour and flags are kept.
CodecBytes gzip_header_blob(uint8_t flg, uint32_t mtime, uint8_t xfl, uint8_t os, const std::string& name,
                            uint32_t flavour, uint32_t flags) {
  CodecBytes b{flg};
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(mtime >> (8 * i)));
  b.push_back(xfl);
  b.push_back(os);
  if (flg & 0x08) {
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
  }
  b.push_back(static_cast<uint8_t>(flavour));
  b.push_back(static_cast<uint8_t>(flags));
  return b;
}

bool drive_deflate(const CodecBytes& in, size_t in_piece, size_t out_room, CodecBytes& out, std::string& why) {
  out.clear();
  if (in_piece == 0 || out_room == 0 || out_room > 0x7FFFFFFF) {
    why = "piece and room must be 1 to 2^31-1 bytes";
    return false;
  }
  CompressionStream* s = codec_compress_init(0, 0, 0, 0, 0);
  if (s == nullptr) {
    why = "compressor set-up refused (level above 9 or no memory)";
    return false;
  }
  CodecBytes room(out_room);
  size_t pos = 0, out_at_input_end = 0;
  bool ok = false;
  // Every call takes input or gives output; a call that does neither while
  // the stream is open would repeat forever.
  for (;;) {
    const size_t n = std::min(in_piece, in.size() - pos);
    // With 10 bytes in pieces of 4, n runs 4, 4, 2 and last turns true at pos 8. Empty input gives
    // n = 0 and last at once, so the first call already finishes the stream.
    const bool last = pos + n == in.size();
    uint32_t used_out = 0, used_in = 0;
    const int r = codec_compress(s, in.data() + pos, room.data(), static_cast<uint32_t>(room.size()),
                                 static_cast<uint32_t>(n), &used_out, &used_in, last ? 1 : 0);
    if (r < 0) {
      why = "compressor call failed (" + std::to_string(r) + ")";
      break;
    }
    out.insert(out.end(), room.begin(), room.begin() + used_out);
    // Only what was taken counts, so an untaken rest of the slice is offered again on the next
    // call.
    pos += used_in;
    if (last && used_in == n && r == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (used_in == 0 && used_out == 0) {
      why = "compressor made no progress";
      break;
    }
    // Once all input is in, what is left to come out is what the
    // compressor holds (its pending buffer, at most 256 KiB, and a
    // trailer): more means a stream that never ends.
    if (pos < in.size()) {
      out_at_input_end = out.size();
    } else if (out.size() - out_at_input_end > (1u << 20)) {
      why = "compressor output does not end";
      break;
    }
  }
  // Failures inside the loop break rather than return, so the stream is released on those paths
  // too.
  codec_compress_end(s);
  return ok;
}

DriveEnd drive_inflate(const CodecBytes& in, size_t in_piece, size_t out_room, CodecBytes& out, std::string& why,
                       size_t* consumed) {
  out.clear();
  if (in_piece == 0 || out_room == 0 || out_room > 0x7FFFFFFF) {
    why = "piece and room must be 1 to 2^31-1 bytes";
    return DriveEnd::damaged;
  }
  CompressionStream s{};
  s.state = &inflate_static_state;
  codec_stream_init(&s, 0, mal_allocate_from_end, mal_set_free_finish);
  if (s.state == nullptr) {
    why = "inflater set-up failed";
    return DriveEnd::damaged;
  }
  // Size 0 allocates nothing and returns the current high end, the mark that the release at the
  // end goes back to.
  const uint32_t arena_end = mal_allocate_from_end(0);
  CodecBytes room(out_room);
  size_t pos = 0;
  // Truncated is the starting verdict because the final break of the loop, on exhausted input,
  // sets none of its own.
  DriveEnd end = DriveEnd::truncated;
  why = "truncated stream";
  for (;;) {
    if (s.avail_in == 0 && pos < in.size()) {
      const size_t n = std::min(in_piece, in.size() - pos);
      s.next_in = in.data() + pos;
      s.avail_in = static_cast<uint32_t>(n);
      pos += n;
    }
    s.next_out = room.data();
    s.avail_out = static_cast<uint32_t>(room.size());
    const int r = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), room.begin(), room.begin() + (room.size() - s.avail_out));
    if (r == Z_STREAM_END) {
      end = DriveEnd::finished;
      why.clear();
      break;
    }
    if (r == Z_NEED_DICT) {
      end = DriveEnd::damaged;
      why = "stream needs a preset dictionary";
      break;
    }
    // Z_BUF_ERROR only says that this call could not progress; the next round brings more input
    // and an empty room.
    if (r < 0 && r != Z_BUF_ERROR) {
      end = DriveEnd::damaged;
      why = "damaged stream: " + (s.msg ? std::string(s.msg) : "inflate error " + std::to_string(r));
      break;
    }
    // No progress possible: all input is in and nothing more came out.
    if (r == Z_BUF_ERROR && s.avail_in == 0 && pos == in.size()) break;
  }
  // pos counts bytes handed over, not used: at pos 8 with 3 left in avail_in, 5 were consumed.
  if (consumed != nullptr) *consumed = pos - s.avail_in;
  inflateEnd(&s);
  mal_set_free_finish(arena_end);
  return end;
}
