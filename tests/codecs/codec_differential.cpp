// Differential test of the codecs against the system zlib and the gzip
// program. Each case, made from its seed alone, picks an input (random,
// low-entropy, runs, repeats placed at window edges, lengths around
// multiples of 32 KiB, slices of real files), a flavour, a level and random
// input pieces and output rooms from 1 byte up, and checks:
// - the compressed bytes equal zlib's (flavours 0 and 1) or the gzip
//   program's (flavours 2 and 9 with the gzip program's options);
// - the system zlib decodes them back to the input, trailers included;
// - the project's inflate decodes them back one-call (with exactly the
//   room needed; a byte less fails) and streaming with random pieces and
//   rooms;
// - a random cut resumed from its checkpoint gives the same output.
//   codec_differential [--first SEED] [--count N] [--keep DIR]
// A failing case prints its seed and keeps its input in DIR (default .).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "codecs/comp_image_desc.h"
#include "engine/engine_addr.h"
#include "tests/codecs/codec_test_codecs.h"
#include "tools/fota_codec/codec_drive.h"

namespace {

using Rng = std::mt19937_64;

size_t pick(Rng& rng, size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); }

// 1 byte up to 64 KiB, small sizes as likely as large ones.
size_t piece_size(Rng& rng) {
  const int bits = static_cast<int>(pick(rng, 0, 16));
  return pick(rng, size_t{1} << bits >> 1 | 1, size_t{1} << bits);
}

// Lengths on and around multiples of 32 KiB, or anything up to 160 KiB.
size_t input_length(Rng& rng) {
  switch (pick(rng, 0, 3)) {
    case 0: {
      const size_t k = pick(rng, 1, 4) * 32768;
      const long d[] = {0, 0, 1, -1, 2, -2, 3, -3, -258, -262, 258, 262, -263, 263};
      return static_cast<size_t>(static_cast<long>(k) + d[pick(rng, 0, 13)]);
    }
    case 1:
      return pick(rng, 0, 300);
    default:
      return pick(rng, 0, 160 * 1024);
  }
}

Bytes random_bytes(Rng& rng, size_t n, unsigned alphabet) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(pick(rng, 0, alphabet - 1));
  return b;
}

// Random data with copies of earlier bytes placed at window-edge distances.
Bytes window_edge_repeats(Rng& rng, size_t n) {
  Bytes b = random_bytes(rng, n, pick(rng, 0, 1) ? 256 : 4);
  const size_t dists[] = {1, 3, 258, 4096, 4097, 32506, 32507, 32768 - 262, 32767, 32768, 32769, 65536};
  const int copies = static_cast<int>(pick(rng, 1, 12));
  for (int i = 0; i < copies && n > 0; i++) {
    const size_t dist = dists[pick(rng, 0, 11)];
    const size_t len = pick(rng, 3, 300);
    // Often right at the end of the input, where the window handling differs.
    const size_t at = pick(rng, 0, 2) == 0 ? (n > len ? n - len : 0) : pick(rng, 0, n - 1);
    for (size_t k = 0; k < len && at + k < n; k++)
      if (at + k >= dist) b[at + k] = b[at + k - dist];
  }
  return b;
}

Bytes runs(Rng& rng, size_t n) {
  Bytes b;
  while (b.size() < n) {
    const uint8_t c = pick(rng, 0, 3) == 0 ? 0 : static_cast<uint8_t>(pick(rng, 0, 255));
    b.insert(b.end(), std::min(n - b.size(), pick(rng, 1, pick(rng, 0, 1) ? 20 : 5000)), c);
  }
  return b;
}

Bytes file_slice(Rng& rng, size_t n) {
  const std::vector<CorpusFile>& files = corpus(1 << 20);
  const Bytes& f = files[pick(rng, 0, files.size() - 1)].data;
  if (n >= f.size()) return f;
  const size_t at = pick(rng, 0, f.size() - n);
  return Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
}

Bytes make_input(Rng& rng, std::string& kind) {
  const size_t n = input_length(rng);
  switch (pick(rng, 0, 5)) {
    case 0:
      kind = "random";
      return random_bytes(rng, n, 256);
    case 1:
      kind = "low-entropy";
      return random_bytes(rng, n, static_cast<unsigned>(pick(rng, 1, 6)));
    case 2:
      kind = "runs";
      return runs(rng, n);
    case 3:
      kind = "window-edge repeats";
      return window_edge_repeats(rng, n);
    case 4:
      kind = "text";
      return synthetic_text(n, static_cast<uint32_t>(pick(rng, 0, 1000)));
    default:
      kind = "file slice";
      return file_slice(rng, n);
  }
}

struct Case {
  uint64_t seed;
  std::string kind;
  Bytes input;
  uint32_t flavour, level, flags;
  size_t in_piece, out_room, inf_piece, inf_room;
};

Case make_case(uint64_t seed) {
  Rng rng(seed * 0x9E3779B97F4A7C15ull + 1);
  Case c;
  c.seed = seed;
  c.input = make_input(rng, c.kind);
  const uint32_t flavours[] = {0, 1, 2, 3, 7, 8, 9};
  c.flavour = flavours[pick(rng, 0, 6)];
  c.level = static_cast<uint32_t>(pick(rng, 1, 9));
  // The gzip program's options for the gzip forms; other bits at random
  // where there is no reference to equal.
  const bool gzip_ref = c.flavour == 2 || c.flavour == 9;
  c.flags = c.level | (gzip_ref ? 0xC0u : c.flavour == 0 || c.flavour == 1 ? 0u : (pick(rng, 0, 3) << 6));
  c.in_piece = pick(rng, 0, 3) == 0 ? c.input.size() + 1 : piece_size(rng);
  c.out_room = piece_size(rng);
  c.inf_piece = piece_size(rng);
  c.inf_room = piece_size(rng);
  return c;
}

// The gzip program's output for the input at the level, with -n.
Bytes gzip_program(const Bytes& in, uint32_t level) {
  const std::string path = "/tmp/fota_codec_diff_" + std::to_string(getpid());
  write_file(path, in);
  Bytes out = run_command("gzip -n -c -" + std::to_string(level) + " < " + path);
  std::remove(path.c_str());
  return out;
}

bool gzip_form(uint32_t flavour) { return flavour == 2 || flavour == 3 || flavour == 7 || flavour == 9; }

// The system zlib's reading of a stream of the flavour.
bool zlib_decodes(const Case& c, const Bytes& z) {
  Bytes out;
  if (c.flavour == 8) {
    // Raw deflate, then CRC-32 and length little-endian.
    if (z.size() < 8) return false;
    const Bytes body(z.begin(), z.end() - 8);
    if (!ref_inflate(body, -15, out) || out != c.input) return false;
    const uint8_t* t = z.data() + z.size() - 8;
    const uint32_t crc = t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24;
    const uint32_t len = t[4] | t[5] << 8 | t[6] << 16 | static_cast<uint32_t>(t[7]) << 24;
    return crc == ref_crc32(c.input) && len == static_cast<uint32_t>(c.input.size());
  }
  const int wbits = c.flavour == 0 ? -15 : gzip_form(c.flavour) ? 31 : 15;
  return ref_inflate(z, wbits, out) && out == c.input;
}

uint32_t one_call(const Bytes& z, Bytes& out, size_t room) {
  out.assign(room + 1, 0x5A);  // one guard byte behind the room
  return codec_decompress(z.data(), out.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          static_cast<uint32_t>(z.size()), 0, mal_allocate_from_end, mal_set_free_finish,
                          static_cast<uint32_t>(room));
}

// Decodes z cut at cut: the first run writes a checkpoint, the second
// resumes from it with the caller's window holding the last 32 KiB.
std::string cut_and_resume(const Bytes& z, const Bytes& expect, size_t cut) {
  Bytes out(expect.size() + 1);
  uint8_t save[INFLATE_CHECKPOINT_MAX] = {};
  const CodecInflateOutcome a =
      codec_inflate_block_outcome(z.data(), out.data(), nullptr, nullptr, save, nullptr, nullptr,
                                  static_cast<uint32_t>(cut), mal_allocate_from_end, mal_set_free_finish,
                                  static_cast<uint32_t>(out.size()));
  if (a.end == CODEC_INFLATE_FAILED) return "first run failed";
  if (a.end == CODEC_INFLATE_FINISHED) {
    // The cut lies in the trailer: the stream is complete already.
    return a.written == expect.size() && std::equal(expect.begin(), expect.end(), out.begin()) ? "" : "first run";
  }
  Bytes window(32768, 0);
  const size_t keep = std::min<size_t>(a.written, window.size());
  std::memcpy(window.data() + window.size() - keep, out.data() + a.written - keep, keep);
  const CodecInflateOutcome b = codec_inflate_block_outcome(
      z.data() + cut, out.data() + a.written, save, nullptr, nullptr, nullptr, window.data(),
      static_cast<uint32_t>(z.size() - cut), mal_allocate_from_end, mal_set_free_finish,
      static_cast<uint32_t>(out.size() - a.written));
  if (b.end != CODEC_INFLATE_FINISHED) return "resumed run did not finish";
  if (a.written + b.written != expect.size() || !std::equal(expect.begin(), expect.end(), out.begin()))
    return "resumed output differs";
  return "";
}

std::string check(const Case& c) {
  arena_reset();
  comp_new_desc = CompImageDesc{};
  FlavourScope fl(c.flavour, c.flags);
  if (gzip_form(c.flavour)) {
    const uint8_t xfl = c.level == 9 ? 2 : c.level == 1 ? 4 : 0;
    const Bytes blob = gzip_header_blob(0, 0, xfl, 3, "", c.flavour, c.flags);
    comp_new_desc.gzipHeader = eng_addr(arena_copy(blob));
    comp_new_desc.gzipHeaderLength = static_cast<uint32_t>(blob.size());
  }
  const uint32_t arena_end = arena_finish();
  Bytes z;
  std::string why;
  if (!drive_deflate(c.input, c.in_piece, c.out_room, z, why)) return "deflate: " + why;
  if (arena_finish() != arena_end) return "deflate left memory allocated";

  if (c.flavour == 0 || c.flavour == 1) {
    if (z != ref_deflate(c.input, static_cast<int>(c.level), c.flavour == 0 ? -15 : 15)) return "differs from zlib";
  } else if (c.flavour == 2 || c.flavour == 9) {
    if (z != gzip_program(c.input, c.level)) return "differs from the gzip program";
  }
  if (!zlib_decodes(c, z)) return "the system zlib does not decode it back";

  Bytes out;
  const uint32_t n = one_call(z, out, c.input.size());
  if (n != c.input.size() || !std::equal(c.input.begin(), c.input.end(), out.begin())) return "one-call inflate";
  if (out[c.input.size()] != 0x5A) return "one-call inflate wrote past its room";
  if (!c.input.empty()) {
    const uint32_t short_room = one_call(z, out, c.input.size() - 1);
    if (short_room != 0xFFFFFFFFu) return "one-call inflate into a room a byte short did not fail";
    if (out[c.input.size() - 1] != 0x5A) return "one-call inflate wrote past a short room";
  }
  if (arena_finish() != arena_end) return "inflate left memory allocated";

  Bytes streamed;
  // The raw-deflate flavours read nothing of a trailer; the others end after it.
  if (drive_inflate(z, c.inf_piece, c.inf_room, streamed, why) != DriveEnd::finished) return "streaming: " + why;
  if (streamed != c.input) return "streaming inflate output differs";

  Rng rng(c.seed ^ 0xC0DEC);
  const size_t cut = pick(rng, 1, z.size() > 1 ? z.size() - 1 : 1);
  const std::string r = cut_and_resume(z, c.input, cut);
  if (!r.empty()) return "cut at " + std::to_string(cut) + ": " + r;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t first = 0, count = 200;
  std::string keep = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--first")
      first = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--count")
      count = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--keep")
      keep = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: codec_differential [--first SEED] [--count N] [--keep DIR]\n");
      return 2;
    }
  }
  uint64_t failed = 0;
  for (uint64_t seed = first; seed < first + count; seed++) {
    const Case c = make_case(seed);
    const std::string why = check(c);
    if (why.empty()) continue;
    failed++;
    const std::string path = keep + "/codec-diff-" + std::to_string(seed) + ".bin";
    write_file(path, c.input);
    std::printf(
        "FAIL seed %llu: %s (%s, %zu bytes, flavour %u, level %u, flags 0x%x, deflate pieces %zu/%zu, inflate "
        "pieces %zu/%zu); input kept in %s\n",
        static_cast<unsigned long long>(seed), why.c_str(), c.kind.c_str(), c.input.size(), c.flavour, c.level,
        c.flags, c.in_piece, c.out_room, c.inf_piece, c.inf_room, path.c_str());
  }
  std::printf("codec differential: seeds %llu to %llu, %llu cases, %llu failed\n",
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + count - 1),
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(failed));
  return failed ? 1 : 0;
}
