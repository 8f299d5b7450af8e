// What the scout of an update that runs again makes of a section whose
// sectors hold neither the old nor the new image where they should: with the
// backup tag it asks the last backup buffer which section was in progress,
// without it (or when the tag names this section) the source does not match.
#include <gtest/gtest.h>

#include "engine/image/update_image.h"
#include "tests/engine_image/image_harness.h"
#include "tools/delta_builder/delta_builder.h"

using namespace image_test;
using engine_test::ReadModel;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kSectors = 8;  // two sections of four
constexpr uint32_t kSplit = 4 * kSector;
constexpr uint32_t kBlocks = 16;
constexpr uint32_t kUnchanged = 1;  // sectors 1 and 5 stay as they are

std::vector<uint8_t> new_from(const std::vector<uint8_t>& old) {
  std::vector<uint8_t> v = old;
  for (uint32_t s = 0; s < kSectors; s++)
    if (s % 4 != kUnchanged)
      for (uint32_t i = 0; i < 24; i++) v[s * kSector + 40 + 7 * i] ^= static_cast<uint8_t>(0x11 + s);
  return v;
}

// The 6-byte tag at the end of backup buffer 1 (the last): "VNLT" and the
// section index, or erased bytes for none.
void set_tag(Target& t, int section) {
  uint8_t* at = t.backup.data() + 2 * kSector - 6;
  const uint8_t tag[6] = {'V', 'N', 'L', 'T', static_cast<uint8_t>(section), 0};
  for (int i = 0; i < 6; i++) at[i] = section < 0 ? 0xFF : tag[i];
}

struct Row {
  const char* what;
  bool tag_flag;       // the delta carries the backup tag
  int tag;             // section the buffer's tag names, -1 none
  EngineError expect;  // 0: section 0 taken as finished, nothing rewritten
};

void run_rows(bool corrupt_unchanged) {
  const std::vector<uint8_t> old = random_bytes(kSectors * kSector, 77), fresh = new_from(old);
  const std::vector<Row> rows = {
      {"no backup tag in the delta", false, -1, ENGINE_ERR_SOURCE_MISMATCH},
      {"tag flag, no tag in any buffer", true, -1, ENGINE_ERR_NO_BACKUP_TAG},
      {"the tag names this section", true, 0, ENGINE_ERR_SOURCE_MISMATCH},
      {"the tag names the later section", true, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DeltaBuildOptions o;
    o.sector_size = kSector;
    o.section_splits = {kSplit};
    o.backup_tag = row.tag_flag;
    const DeltaBuildResult b = build_delta_ex(old, fresh, o);
    ASSERT_FALSE(b.delta.empty()) << b.error;
    ASSERT_EQ(b.report.sections.size(), 2u);
    ASSERT_GE(b.report.sections[0].order.size(), 2u);
    // The whole update, then one sector of section 0 damaged: the unchanged
    // one, or the first of the update order (later ones hold new bytes).
    Target t = target_with(old, kBlocks, kSector);
    ASSERT_EQ(run_engine(b.delta, t, OP_UPDATE, ReadModel::kSeesWrites, kSector).result, 0u);
    ASSERT_TRUE(image_equals(t, fresh));
    const uint32_t s = corrupt_unchanged ? kUnchanged : b.report.sections[0].order[0];
    for (uint32_t i = 0; i < kSector; i++) t.flash[s * kSector + i] ^= 0xA5;
    const std::vector<uint8_t> damaged(t.flash.begin(), t.flash.begin() + kSectors * kSector);
    set_tag(t, row.tag);

    const RunResult r = run_engine(b.delta, t, OP_UPDATE, ReadModel::kSeesWrites, kSector);
    EXPECT_EQ(r.result, row.expect) << engine_test::port().trace_text();
    EXPECT_EQ(r.target_writes, 0u) << "nothing is rewritten over a damaged base";
    EXPECT_TRUE(image_equals(t, damaged));
  }
}

TEST(ScoutRecovery, DamagedFirstSectorOfTheUpdateOrder) { run_rows(false); }
TEST(ScoutRecovery, DamagedUnchangedSector) { run_rows(true); }

}  // namespace
