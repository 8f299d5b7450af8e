// The codecs on the ARM core: deflate at levels 1-9 gives the host's bytes
// for the same inputs, inflate of those streams gives the input back, and
// inflating in pieces writes the host's checkpoint records.
#include "tests/arm/target/check.h"
#include "tests/arm/work/cases.h"
#include "tests/arm/work/codec_work.h"

namespace {

// Every buffer below except g_ram has this size, and it is also the capacity passed to
// load_fixture and the codec calls, so the two must change together.
constexpr uint32_t kRoom = 160 * 1024;

alignas(8) uint8_t g_ram[WORK_CODEC_RAM];
// g_want holds the host's stream and is also what inflate reads, so a wrong deflate result in
// g_got can't upset the inflate checks.
uint8_t g_in[kRoom], g_want[kRoom], g_got[kRoom], g_back[kRoom];
uint8_t g_records[kRoom], g_want_records[kRoom];

// Level 0 selects the input: "text" gives codec_text.in, and with level 6 codec_text_6.z. The
// level becomes one character, so it must stay within 1-9, and `out` must hold the whole name, as
// no length is checked here.
void path_of(char* out, const char* name, int level) {
  uint32_t n = 0;
  for (const char* p = "codec_"; *p;) out[n++] = *p++;
  for (const char* p = name; *p;) out[n++] = *p++;
  if (level) {
    out[n++] = '_';
    out[n++] = static_cast<char>('0' + level);
    out[n++] = '.';
    out[n++] = 'z';
  } else {
    for (const char* p = ".in"; *p;) out[n++] = *p++;
  }
  out[n] = 0;
}

}  // namespace

void arm_check_run() {
  for (const char* name : CODEC_INPUTS) {
    char path[64];
    path_of(path, name, 0);
    const int32_t n = load_fixture(path, g_in, kRoom);
    if (n < 0) continue;
    for (int level = 1; level <= 9; level++) {
      path_of(path, name, level);
      const int32_t want = load_fixture(path, g_want, kRoom);
      if (want < 0) continue;
      const uint32_t got = codec_work_deflate(g_ram, g_in, static_cast<uint32_t>(n), level, g_got, kRoom);
      check(got == static_cast<uint32_t>(want), "%s level %d: deflate gave %d bytes, host %d", name, level, got,
            want);
      // Runs even when the counts differ, to compare the host's length; both arrays are kRoom
      // bytes, so it stays in bounds.
      check_bytes(g_got, g_want, static_cast<uint32_t>(want), path);
      const uint32_t back = codec_work_inflate(g_ram, g_want, static_cast<uint32_t>(want), g_back, kRoom);
      if (check(back == static_cast<uint32_t>(n), "%s level %d: inflate gave %d bytes of %d", name, level, back, n))
        check_bytes(g_back, g_in, static_cast<uint32_t>(n), path);
      // The fixture maker writes checkpoint records for level 6 alone.
      if (level != 6) continue;
      // Inflated in pieces: the same checkpoint records as the host's.
      char ckpt[64];
      path_of(ckpt, name, 6);
      // Dropping the final 'z' leaves "codec_text_6.", and the loop below appends "ckpt" to it.
      ckpt[__builtin_strlen(ckpt) - 1] = 0;
      uint32_t at = __builtin_strlen(ckpt);
      for (const char* p = "ckpt"; *p;) ckpt[at++] = *p++;
      ckpt[at] = 0;
      const int32_t want_records = load_fixture(ckpt, g_want_records, kRoom);
      if (want_records < 0) continue;
      uint32_t records = 0;
      const uint32_t m = codec_work_inflate_pieces(g_ram, g_want, static_cast<uint32_t>(want), CODEC_CHECKPOINT_PIECE,
                                                   g_back, kRoom, g_records, kRoom, &records);
      check(m == static_cast<uint32_t>(n), "%s: inflate in pieces gave %d bytes of %d", ckpt, m, n);
      check_bytes(g_back, g_in, static_cast<uint32_t>(n), ckpt);
      // The bytes are compared only once the lengths agree, so `records` is then the host's length
      // too.
      if (check(records == static_cast<uint32_t>(want_records), "%s: %d record bytes, host %d", ckpt, records,
                want_records))
        check_bytes(g_records, g_want_records, records, ckpt);
    }
  }
}
