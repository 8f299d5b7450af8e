/*
 * Decodes arbitrary bytes several ways and compares the results with each other and with the
 * system zlib. The one-shot decode comes first, because its length and bytes are what the resumed
 * decode is measured against. The decodes share the flavour globals, restored on return, and one
 * arena, whose end must be back at its starting point after them. A rejected stream is a normal
 * outcome; only contradictory results make the function return false.
 */
#include "tests/codecs/fuzz_inflate_body.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/codecs/codec_test_codecs.h"

namespace {

constexpr uint32_t kFail = 0xFFFFFFFF;

// Returns from the calling function, so it fits only where false means failure.
#define check(ok, what)                               \
  do {                                                \
    if (!(ok)) {                                      \
      std::fprintf(stderr, "fuzz_inflate: %s\n", what); \
      return false;                                   \
    }                                                 \
  } while (0)

}  // namespace

// Input: byte 0 picks the flavour, bytes 1-2 the output room, byte 3 the
// cut; the rest is the stream.
bool fuzz_inflate_one(const uint8_t* data, size_t size) {
  if (size < 4) return true;
  // The arena is reset once per process; later inputs start from whatever the earlier decodes
  // left, so each must release its memory.
  static bool ready = false;
  if (!ready) {
    arena_reset();
    ready = true;
  }
  static const uint32_t kFlavours[] = {0, 1, 2, 8};
  FlavourScope fl(kFlavours[data[0] & 3]);
  const int window_bits = CompressionFlavour == 0 || CompressionFlavour == 8 ? -15 : CompressionFlavour == 2 ? 31 : 15;
  // The room runs from 1 to 262141 bytes. Bytes 0x10 and 0x01 make 272, giving 1089.
  const uint32_t room = 1 + (data[1] | data[2] << 8) * 4;
  const Bytes stream(data + 4, data + size);
  const uint32_t end_before = arena_finish();

  // Exactly sized heap buffers: any write or read beyond them shows.
  std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
  const uint32_t n =
      codec_decompress(stream.data(), out.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                       static_cast<uint32_t>(stream.size()), 0, mal_allocate_from_end, mal_set_free_finish, room);
  check(n == kFail || n <= room, "result beyond the room");
  check(arena_finish() == end_before, "arena not released");

  // What the system zlib decodes completely within the room, the codecs
  // decode to the same bytes.
  Bytes ref;
  // The comparison goes one way: when zlib rejects the stream or its output exceeds the room, the
  // codec's result isn't held against it.
  if (CompressionFlavour != 8 && ref_inflate(stream, window_bits, ref) && ref.size() <= room) {
    check(n == ref.size(), "length differs from zlib");
    check(ref.empty() || std::memcmp(out.get(), ref.data(), ref.size()) == 0, "output differs from zlib");
  }

  // Cut and resume.
  const size_t cut = stream.empty() ? 0 : data[3] % stream.size();
  std::unique_ptr<uint8_t[]> save(new uint8_t[INFLATE_CHECKPOINT_MAX]);
  std::memset(save.get(), 0, INFLATE_CHECKPOINT_MAX);
  std::unique_ptr<uint8_t[]> window(new uint8_t[32768]);
  std::memset(window.get(), 0, 32768);
  std::unique_ptr<uint8_t[]> out2(new uint8_t[room]);
  const uint32_t n1 = codec_decompress(stream.data(), out2.get(), nullptr, nullptr, save.get(), nullptr, nullptr,
                                       static_cast<uint32_t>(cut), 0, mal_allocate_from_end, mal_set_free_finish, room);
  // Error results are huge as unsigned numbers, so the room test excludes them too. A zero length
  // word means that no checkpoint was written and there is nothing to resume.
  if (n1 <= room && (save[0] | save[1]) != 0) {
    const uint16_t len = static_cast<uint16_t>(save[0] | save[1] << 8);
    // The length word doesn't count its own two bytes, hence the 2 added before comparing with the
    // buffer size.
    check(len >= 33 + 8 && 2u + len <= INFLATE_CHECKPOINT_MAX, "checkpoint length");
    // The history must end at the window's last byte: after 100 bytes of output it fills 32668 to
    // 32767, with zeros before it.
    const uint32_t keep = n1 < 32768 ? n1 : 32768;
    std::memcpy(window.get() + 32768 - keep, out2.get() + n1 - keep, keep);
    std::unique_ptr<uint8_t[]> side(new uint8_t[room - n1 + 2]);
    const uint32_t n2 = codec_decompress(stream.data() + cut, out2.get() + n1, save.get(), nullptr, nullptr, side.get(),
                                         window.get(), static_cast<uint32_t>(stream.size() - cut), 0,
                                         mal_allocate_from_end, mal_set_free_finish, room - n1);
    check(n2 == kFail || static_cast<int32_t>(n2) < 0 || n2 <= room - n1, "resumed result beyond the room");
    // Bytes are compared only if both decodes succeeded and the two parts add up to the one-shot
    // length.
    if (n != kFail && n2 != kFail && static_cast<int32_t>(n2) >= 0 && n1 + n2 == n)
      check(n == 0 || std::memcmp(out.get(), out2.get(), n) == 0, "resumed output differs");
  }

  // The input as a (damaged) checkpoint record.
  if (stream.size() >= INFLATE_CHECKPOINT_HEAD) {
    std::unique_ptr<uint8_t[]> rec(new uint8_t[INFLATE_CHECKPOINT_MAX]);
    std::memset(rec.get(), 0, INFLATE_CHECKPOINT_MAX);
    // A short stream leaves zeros behind it, so the decoder still gets a record buffer of full
    // size.
    std::memcpy(rec.get(), stream.data(), std::min<size_t>(stream.size(), INFLATE_CHECKPOINT_MAX));
    const uint32_t m =
        codec_decompress(stream.data(), out.get(), rec.get(), nullptr, nullptr, nullptr, window.get(),
                         static_cast<uint32_t>(stream.size()), 0, mal_allocate_from_end, mal_set_free_finish, room);
    check(m == kFail || static_cast<int32_t>(m) < 0 || m <= room, "replay result beyond the room");
  }
  check(arena_finish() == end_before, "arena not released");
  return true;
}
