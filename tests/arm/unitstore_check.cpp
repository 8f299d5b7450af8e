// The unit store on the ARM core over a RAM flash: the workload cut at
// every flash operation in turn (before it, and torn), then reopened by a
// new boot, keeps each unit at its committed or in-flight value, and leaves
// the same flash and units as on the host.
#include "board/platform/le_bytes.h"
#include "tests/arm/target/check.h"
#include "tests/arm/work/unitstore_work.h"

namespace {

constexpr uint32_t kRecordWords = 1 + KV_OUTCOME_WORDS;
uint8_t g_expect[4 + 1024 * kRecordWords * 4];

}  // namespace

void arm_check_run() {
  const int32_t n = load_fixture("unitstore.expect", g_expect, sizeof(g_expect));
  if (n < 4) return;
  const uint32_t count = get_le32(g_expect);
  if (!check(count > 1 && 4 + count * kRecordWords * 4 == static_cast<uint32_t>(n), "unitstore.expect: %d records",
             count))
    return;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* r = g_expect + 4 + i * kRecordWords * 4;
    const uint32_t word = get_le32(r);
    const uint32_t cut = word & 0x7FFFFFFFu;
    const KvOutcome got = kv_work_run(cut, (word & 0x80000000u) != 0);
    check(got.consistent == 1, "cut at %d: a unit lost its committed and its in-flight value", cut);
    const uint32_t words[KV_OUTCOME_WORDS] = {got.ops, got.open, got.flash_crc, got.units_crc, got.consistent};
    for (uint32_t k = 0; k < KV_OUTCOME_WORDS; k++)
      check(words[k] == get_le32(r + 4 + 4 * k), "cut at %d: outcome word %d is %x, host %x", cut, k, words[k],
            get_le32(r + 4 + 4 * k));
  }
}
