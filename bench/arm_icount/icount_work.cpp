/*
 * Runs one named piece of engine or codec work on fixture files and checks its output byte for
 * byte against an expected file. icount_run loads the fixtures into static buffers, then picks the
 * work by mode; apply handles both delta modes. The buffers are shared by all modes.
 */
#include "bench/arm_icount/icount_work.h"

#include "board/platform/mem_ops.h"
#include "tests/arm/work/codec_work.h"
#include "tests/arm/work/engine_work.h"

namespace {

constexpr uint32_t kRoom = 80 * 1024;

uint8_t g_old[kRoom], g_new[kRoom], g_raw[kRoom], g_lzma[kRoom];
uint8_t g_in[kRoom], g_z[kRoom], g_out[kRoom + 1024];
uint8_t g_flash[kRoom + WORK_BLOCKS_BEHIND * WORK_BLOCK];
uint8_t g_backup[WORK_BACKUP_BLOCKS * WORK_BLOCK];

// Stops at the first difference or at the end of a, so a mere prefix does not match: "raw" against
// "raw2" ends comparing NUL with '2'.
bool same(const char* a, const char* b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

IcountResult apply(const uint8_t* delta, int32_t delta_size, int32_t old_size, int32_t new_size, uint8_t* ram) {
  if (!engine_work_prepare(delta, static_cast<uint32_t>(delta_size), g_old, static_cast<uint32_t>(old_size),
                           static_cast<uint32_t>(new_size), g_flash, sizeof(g_flash), g_backup))
    return IcountResult{false, 0, 0};
  const EngineOutcome o = engine_work_run(ram, 0);
  // Only the first new_size bytes of the flash buffer are compared; the blocks behind the image
  // are not part of the result.
  const bool ok = o.result == 0 && mem_compare(g_flash, g_new, static_cast<uint32_t>(new_size)) == 0;
  return IcountResult{ok, static_cast<uint32_t>(new_size), static_cast<uint32_t>(delta_size)};
}

}  // namespace

IcountResult icount_run(const char* mode, IcountLoadFn load, uint8_t* ram) {
  const int32_t old_size = load("bench_old.bin", g_old, kRoom);
  const int32_t new_size = load("bench_new.bin", g_new, kRoom);
  const int32_t raw_size = load("bench_raw.delta", g_raw, kRoom);
  const int32_t lzma_size = load("bench_lzma.delta", g_lzma, kRoom);
  const int32_t in_size = load("bench_codec.in", g_in, kRoom);
  const int32_t z_size = load("bench_codec_6.z", g_z, kRoom);
  // One missing or oversized fixture fails every mode, even one that does not use it.
  if (old_size < 0 || new_size < 0 || raw_size < 0 || lzma_size < 0 || in_size < 0 || z_size < 0)
    return IcountResult{false, 0, 0};
  if (same(mode, "setup")) return IcountResult{true, 0, 0};
  if (same(mode, "raw")) return apply(g_raw, raw_size, old_size, new_size, ram);
  if (same(mode, "lzma")) return apply(g_lzma, lzma_size, old_size, new_size, ram);
  if (same(mode, "inflate")) {
    const uint32_t n = codec_work_inflate(ram, g_z, static_cast<uint32_t>(z_size), g_out, sizeof(g_out));
    // The length is tested first, so the compare stays within the loaded bytes.
    const bool ok = n == static_cast<uint32_t>(in_size) && mem_compare(g_out, g_in, n) == 0;
    return IcountResult{ok, n, static_cast<uint32_t>(z_size)};
  }
  if (same(mode, "deflate")) {
    const uint32_t n = codec_work_deflate(ram, g_in, static_cast<uint32_t>(in_size), 6, g_out, sizeof(g_out));
    // The stream must equal the fixture exactly; a different stream that inflates to the same data
    // still fails.
    const bool ok = n == static_cast<uint32_t>(z_size) && mem_compare(g_out, g_z, n) == 0;
    return IcountResult{ok, n, static_cast<uint32_t>(in_size)};
  }
  return IcountResult{false, 0, 0};
}
