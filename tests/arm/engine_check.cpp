// The image core on the ARM core: each case's delta applied in place to the
// old partition (raw, LZMA, the XOR backup, a power cut and resume) gives
// the exact new image, with the host's results, write count, arena
// high-water marks, and partition and backup bytes at the cut.
#include "tests/arm/target/check.h"
#include "tests/arm/work/cases.h"
#include "tests/arm/work/engine_work.h"

namespace {

constexpr uint32_t kRoom = 64 * 1024;
// Up to 128 bytes per open LZMA stream; a section opens all six.
constexpr uint32_t kLzmaPointerSlack = 6 * 128;

// The engine RAM at its host address (check.ld places the section).
__attribute__((section(".engine_ram"), aligned(8))) uint8_t g_ram[WORK_ENGINE_RAM];
uint8_t g_old[kRoom], g_new[kRoom], g_delta[kRoom];
uint8_t g_flash[kRoom + WORK_BLOCKS_BEHIND * WORK_BLOCK];
uint8_t g_backup[WORK_BACKUP_BLOCKS * WORK_BLOCK];
uint8_t g_expect[ENGINE_OUTCOME_WORDS * 4];

void path_of(char* out, const char* name, const char* ext) {
  uint32_t n = 0;
  for (const char* p = "engine_"; *p;) out[n++] = *p++;
  for (const char* p = name; *p;) out[n++] = *p++;
  for (const char* p = ext; *p;) out[n++] = *p++;
  out[n] = 0;
}

void run_case(const EngineCase& c) {
  char path[96];
  path_of(path, c.name, ".old");
  const int32_t old_size = load_fixture(path, g_old, kRoom);
  path_of(path, c.name, ".new");
  const int32_t new_size = load_fixture(path, g_new, kRoom);
  path_of(path, c.name, ".delta");
  const int32_t delta_size = load_fixture(path, g_delta, kRoom);
  path_of(path, c.name, ".expect");
  const int32_t expect_size = load_fixture(path, g_expect, sizeof(g_expect));
  if (old_size < 0 || new_size < 0 || delta_size < 0 || expect_size != sizeof(g_expect)) return;

  if (!check(engine_work_prepare(g_delta, static_cast<uint32_t>(delta_size), g_old, static_cast<uint32_t>(old_size),
                                 static_cast<uint32_t>(new_size), g_flash, sizeof(g_flash), g_backup),
             "%s: partition too large", c.name))
    return;

  const EngineOutcome got = engine_work_run(g_ram, c.cut_at);
  const EngineOutcome want = engine_outcome_decode(g_expect);
  check(got.result == 0, "%s: update_image answered %x", c.name, got.result);
  if (c.cut_at) check(got.first != 0, "%s: the cut run answered success", c.name);
  check(got.first == want.first && got.result == want.result, "%s: results %x/%x, host %x/%x", c.name, got.first,
        got.result, want.first, want.result);
  check(got.writes == want.writes, "%s: %d writes, host %d", c.name, got.writes, want.writes);
  check(got.cut_flash_crc == want.cut_flash_crc && got.cut_backup_crc == want.cut_backup_crc,
        "%s: after the cut, partition %x backup %x, host %x %x", c.name, got.cut_flash_crc, got.cut_backup_crc,
        want.cut_flash_crc, want.cut_backup_crc);
  // The engine's own records hold 32-bit engine addresses and take the same
  // room on both builds; liblzma's stream records hold pointers, which are
  // half the host's width here, so a streamed LZMA delta's low end needs up
  // to kLzmaPointerSlack bytes less.
  const bool same = got.high_peak == want.high_peak &&
                    (c.codec == 1 ? got.low_peak <= want.low_peak && want.low_peak - got.low_peak <= kLzmaPointerSlack
                                  : got.low_peak == want.low_peak);
  check(same, "%s: arena high-water %d+%d bytes, host %d+%d", c.name, got.low_peak, got.high_peak, want.low_peak,
        want.high_peak);
  // The arena's records, addresses included; liblzma's records hold
  // pointers, so only the raw deltas' arenas match the host's.
  if (c.codec == 0)
    check(got.arena_crc == want.arena_crc, "%s: arena bytes differ from the host's (CRC %x, host %x)", c.name,
          got.arena_crc, want.arena_crc);
  check_bytes(g_flash, g_new, static_cast<uint32_t>(new_size), c.name);
}

}  // namespace

void arm_check_run() {
  for (const EngineCase& c : ENGINE_CASES) run_case(c);
}
