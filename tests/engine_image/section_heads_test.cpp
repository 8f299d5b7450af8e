// Every section's head and table is checked before the first write: a
// two-section delta whose second section would be refused leaves the flash
// and the backup buffers untouched under every Op, even though its first
// (plain) section could be applied.
#include <gtest/gtest.h>

#include <functional>

#include "engine/image/delta_header.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "tests/engine_image/delta_writer.h"
#include "tests/engine_image/fixtures.h"
#include "tests/engine_image/image_harness.h"

using namespace image_test;

namespace {

struct TwoSections {
  std::vector<uint8_t> delta;
  std::vector<uint8_t> oldAll, newAll;
  size_t second;  // offset of the second section's head
};

TwoSections two_sections(const std::function<void(DeltaSpec&)>& edit_spec = nullptr) {
  const std::vector<Fixture> f = hand_fixtures();
  DeltaSpec a = f[0].spec, b = f[0].spec;
  b.old_image = random_bytes(4 * kBlock, 9);
  b.new_image = b.old_image;
  b.new_image[100] ^= 1;
  if (edit_spec) edit_spec(b);
  const std::vector<uint8_t> da = write_delta(a).bytes;
  TwoSections t;
  t.delta = wrap_sections({da, write_delta(b).bytes}, {0, 4 * kBlock});
  t.second = 100 + ((da.size() + 3) & ~size_t{3});
  t.oldAll = a.old_image;
  t.oldAll.insert(t.oldAll.end(), b.old_image.begin(), b.old_image.end());
  t.newAll = a.new_image;
  t.newAll.insert(t.newAll.end(), b.new_image.begin(), b.new_image.end());
  return t;
}

struct Row {
  const char* name;
  std::function<void(DeltaSpec&)> spec;         // before the section is written
  std::function<void(TwoSections&)> edit;        // on the wrapped delta (resealed after)
  EngineError want;
  const char* text;  // a trace line the refusal gives, or null
};

void set_word(TwoSections& t, uint32_t word, uint32_t v) { put32(t.delta, t.second + 4 * word, v); }
uint32_t word(const TwoSections& t, uint32_t w) { return get32(t.delta, t.second + 4 * w); }

TEST(SectionHeads, LaterSectionRefusedBeforeAnyWrite) {
  const std::vector<Row> rows = {
      {"compression_type_12", nullptr, [](TwoSections& t) { set_word(t, 8, word(t, 8) | 12); },
       ENGINE_ERR_UNSUPPORTED_COMPRESSION, "Vandrel: unsupported compression type\n"},
      {"compression_type_15", nullptr, [](TwoSections& t) { set_word(t, 8, word(t, 8) | 15); },
       ENGINE_ERR_UNSUPPORTED_COMPRESSION, "Vandrel: unsupported compression type\n"},
      {"ifs_with_compression", nullptr, [](TwoSections& t) { set_word(t, 8, word(t, 8) | 0x20000003); },
       ENGINE_ERR_IFS_COMPRESSED, "Vandrel: This KRI does not support IFS on compressed images\n"},
      {"fragments_2", nullptr, [](TwoSections& t) { set_word(t, 5, 2); }, ENGINE_ERR_FRAGMENT_COUNT,
       "Vandrel: Number of fragments in section"},
      {"sector_size_differs", nullptr, [](TwoSections& t) { set_word(t, 14, 2 * kBlock); }, ENGINE_ERR_SECTOR_SIZE,
       "Vandrel: Block size mismatch"},
      {"more_buffers_than_lent", nullptr, [](TwoSections& t) { set_word(t, 6, 3); }, ENGINE_ERR_TOO_FEW_BUFFERS,
       nullptr},
      {"too_many_buffers", nullptr, [](TwoSections& t) { set_word(t, 6, MAX_BACKUP_BUFFERS + 1); },
       ENGINE_ERR_TOO_MANY_BUFFERS, nullptr},
      {"table_past_section", nullptr, [](TwoSections& t) { set_word(t, 4, 0x10000000); }, ENGINE_ERR_CORRUPT_DATA,
       nullptr},
      {"internal_buffer_inside_section", [](DeltaSpec& s) { s.internal = {6}; },
       [](TwoSections& t) {
         // the first header sizes the block table for one internal buffer
         put32(t.delta, 28, 1);
         put32(t.delta, t.second + 100 + 12 * word(t, 4), 1);  // sector 1 of the section
       },
       ENGINE_ERR_CORRUPT_DATA, nullptr},
      {"section_shorter_than_its_table", nullptr, [](TwoSections& t) { set_word(t, 1, 100); },
       ENGINE_ERR_CORRUPT_DATA, nullptr},
      {"streams_past_section", nullptr,
       [](TwoSections& t) {
         const size_t head = t.second + 100 + 12 * word(t, 4) + 2 * word(t, 7);
         put32(t.delta, head + 1, 0x7FFFFFFF);  // stream 0's length
       },
       ENGINE_ERR_CORRUPT_DATA, nullptr},
      {"excluded_range_wraps", [](DeltaSpec& s) { s.excluded = {{8, 8, 4}}; },
       [](TwoSections& t) {
         put32(t.delta, t.second + 100, 0xFFFFFFF0);
         put32(t.delta, t.second + 100 + 8, 0x20);
       },
       ENGINE_ERR_CORRUPT_DATA, nullptr},
  };
  for (const Row& row : rows) {
    TwoSections t = two_sections(row.spec);
    row.edit(t);
    reseal(t.delta);
    for (uint32_t op : {OP_UPDATE, OP_ONLY_SCOUT, OP_DRY_RUN, OP_NO_SCOUT, OP_SCOUT_SAVE}) {
      Target target = target_with(t.oldAll, 16);
      const Target before = target;
      const RunResult r = run_engine(t.delta, target, op);
      EXPECT_EQ(r.result, row.want) << row.name << " op " << op;
      EXPECT_EQ(r.target_writes + r.backup_writes, 0u) << row.name << " op " << op;
      EXPECT_EQ(target.flash, before.flash) << row.name << " op " << op;
      EXPECT_EQ(target.backup, before.backup) << row.name << " op " << op;
      if (row.text) {
        EXPECT_EQ(engine_test::port().traced(row.text), 1u) << row.name << " op " << op;
      }
    }
  }
}

// Op 4 is refused (0x80000132) before the heads are read, also when a later
// section is compressed.
TEST(SectionHeads, ReverseWithACompressedSectionWritesNothing) {
  TwoSections t = two_sections();
  set_word(t, 8, word(t, 8) | 1);
  reseal(t.delta);
  Target target = target_with(t.oldAll, 16);
  const Target before = target;
  const RunResult r = run_engine(t.delta, target, OP_REVERSE);
  EXPECT_EQ(r.result, ENGINE_ERR_REVERSE_UNSUPPORTED);
  EXPECT_EQ(r.target_writes + r.backup_writes, 0u);
  EXPECT_EQ(target.flash, before.flash);
}

// The same two sections unedited apply under Op 0, and Op 1 passes on the
// old image: the rows above fail for their edit alone.
TEST(SectionHeads, UneditedSectionsApply) {
  TwoSections t = two_sections();
  Target scout = target_with(t.oldAll, 16);
  EXPECT_EQ(run_engine(t.delta, scout, OP_ONLY_SCOUT).result, 0u) << engine_test::port().trace_text();
  Target target = target_with(t.oldAll, 16);
  ASSERT_EQ(run_engine(t.delta, target, OP_UPDATE).result, 0u) << engine_test::port().trace_text();
  EXPECT_TRUE(image_equals(target, t.newAll));
}

}  // namespace
