/*
 * Checks how a component's header and its LZMA-coded file records are read, verified and walked.
 * The builders at the top lay out little-endian records and wrap them in a component with a
 * matching CRC; the fixture's load hands that to the port as the delta and begins a run.
 * component_read_header then fills rec, which file_record_first and file_record_next use to
 * produce the heads that the copy functions read from, so the header has to come first. Decoded
 * records occupy the shared region QDPIGlobalResources::mal, which is why loops that load one
 * component after another set the region up again each time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_addr.h"
#include "board/platform/le_bytes.h"
#include "engine/image/wdxg.h"
#include "engine/installer/component_delta.h"
#include "engine/installer/mal.h"
#include "tests/engine_support/test_port.h"
#include "tools/dp_builder/dp_builder.h"
#include "tools/dp_builder/lzma_alone.h"

namespace engine_test {
namespace {

// Writes little-endian whatever the host's order, and grows b with zeros when the word would end
// past it.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends UTF-16 units low byte first. The length words of a record count units including the
// terminator, so u"ab" goes with a length of 3; terminate = false builds a string that breaks this
// rule.
void units(std::vector<uint8_t>& b, const std::u16string& s, bool terminate = true) {
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminate) b.push_back(0), b.push_back(0);
}

void pad(std::vector<uint8_t>& b) {
  while (b.size() % 4) b.push_back(0);
}

// A record head: lengths as given, every other word from `base`.
std::vector<uint8_t> head(std::initializer_list<std::pair<int, uint32_t>> words) {
  // A head is 25 words, and word w sits at byte 4 * w. Words not listed stay 0, which means an
  // absent part for the lengths.
  std::vector<uint8_t> h(100, 0);
  for (auto [w, v] : words) put32(h, 4 * w, v);
  return h;
}

// A component at `at` in the delta holding `records` coded, with action
// counts {0, 0, 0, updates, fours}.
std::vector<uint8_t> component(const std::vector<uint8_t>& records, uint32_t updates, uint32_t fours,
                               size_t data_bytes = 16) {
  // The coded records start right behind the 116 header bytes.
  std::vector<uint8_t> c(116, 0);
  std::vector<uint8_t> coded = dp_builder::lzma_alone_encode(records);
  c.insert(c.end(), coded.begin(), coded.end());
  pad(c);
  // Taken after padding and before the data is added, so it is the aligned offset at which the
  // data begins.
  uint32_t records_end = static_cast<uint32_t>(c.size());
  c.resize(c.size() + data_bytes, 0xC3);
  put32(c, 4, 62300);
  put32(c, 8, 100);
  put32(c, 24, static_cast<uint32_t>(c.size()));
  put32(c, 44, records_end);
  put32(c, 48, records_end);
  // The five action counts start at byte 60, one word per action, so action 3 is at 72 and action
  // 4 at 76.
  put32(c, 60 + 12, updates);
  put32(c, 60 + 16, fours);
  // The CRC covers everything after its own word, so it has to be written after all other fields.
  put32(c, 0, dp_builder::crc32_of(c.data() + 4, c.size() - 4));
  return c;
}

class ComponentRecordsTest : public ::testing::Test {
 protected:
  // The port is reset first because the region takes its bounds from the port's RAM.
  void SetUp() override {
    reset_port(0x200000);
    region_init(&QDPIGlobalResources::mal, port().ram_start, port().ram_size);
    wdxG = ImageUpdateState{};
  }
  // The port gets its own copy of the component, so a change made to the bytes afterwards needs
  // another load to take effect.
  void load(std::vector<uint8_t> c) {
    port().delta = std::move(c);
    begin_run();
  }
  ComponentHeaderRecord rec{};
};

// Parts are padded to 4 one by one (the paths and the names together);
// the walk visits the records of actions 0 to 3 only.
TEST_F(ComponentRecordsTest, WalkAndPartsFollowThePaddedLayout) {
  std::vector<uint8_t> r = head({{FR_OLD_PATH_LEN, 3}, {FR_NEW_PATH_LEN, 2}, {FR_OLD_PART_LEN, 1},
                                 {FR_NEW_PART_LEN, 2}, {FR_DEV_NAME1_LEN, 1}, {FR_ATTR1_SIZE, 5},
                                 {FR_BLOB_X_SIZE, 3}, {FR_ACTION, 3}, {FR_NEW_SIZE, 0x1234}, {FR_DATA_OFFSET, 8}});
  const uint8_t attr[5] = {1, 2, 3, 4, 5};
  r.insert(r.end(), attr, attr + 5);
  pad(r);                      // attr1: 8
  units(r, u"ab");             // old path, 3 units
  units(r, u"c");              // new path, 2 units: 10 bytes
  pad(r);                      // 12
  units(r, u"");               // old part name (1 unit)
  units(r, u"P");              // new part name (2 units)
  units(r, u"");               // first device name (1 unit): 8 bytes
  const uint8_t blob[3] = {9, 8, 7};
  r.insert(r.end(), blob, blob + 3);
  pad(r);
  const size_t first_length = r.size();
  // Head 100, attribute 5 padded to 8, paths 10 padded to 12, names 8, blob 3 padded to 4: 132
  // bytes in all.
  ASSERT_EQ(first_length, 100u + 8 + 12 + 8 + 4);
  std::vector<uint8_t> second = head({{FR_ACTION, 0}});  // all lengths 0: 100 bytes
  r.insert(r.end(), second.begin(), second.end());
  // Two records of actions 0 to 3 and a count of five for action 4. The record_count of 2 below
  // shows that the five are left out.
  load(component(r, 2, 5));

  uint32_t scratch = 0;
  ASSERT_EQ(component_read_header(&rec, 0, &scratch, true), ENGINE_OK);
  EXPECT_EQ(rec.record_count, 2u);
  EXPECT_EQ(rec.payload_size, r.size());
  // The scratch block comes from the very bottom of the region, so it is the first thing taken
  // there.
  EXPECT_EQ(scratch, port().ram_start);
  EXPECT_GE(QDPIGlobalResources::mal.curr_start, rec.payload + rec.payload_size);  // the records stay taken

  FileRecordHead h{};
  ASSERT_EQ(file_record_first(&rec, &h), ENGINE_OK);
  EXPECT_EQ(h.words[FR_NEW_SIZE], 0x1234u);
  // Three units are exactly the old path with its terminator; the new path needs two of them.
  uint16_t path[3];
  ASSERT_EQ(file_record_copy_old_path(&h, path), ENGINE_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(path)), u"ab");
  ASSERT_EQ(file_record_copy_new_path(&h, path), ENGINE_OK);
  EXPECT_EQ(path[0], u'c');
  uint16_t part[2];
  ASSERT_EQ(file_record_copy_new_part(&h, part), ENGINE_OK);
  EXPECT_EQ(part[0], u'P');
  uint32_t words[2] = {};
  file_record_copy_attr1(&h, words);
  EXPECT_EQ(words[0], 0x04030201u);
  // The attribute has five bytes, so just the low byte of the second word is compared.
  EXPECT_EQ(words[1] & 0xFF, 5u);
  uint8_t b[3];
  file_record_copy_blob_x(&h, b);
  EXPECT_EQ(b[2], 7);

  FileRecordHead h2{};
  ASSERT_EQ(file_record_next(&rec, &h2), ENGINE_OK);
  // The step to the next record is the padded length of the first, 132 bytes.
  EXPECT_EQ(h2.record, h.record + first_length);
  // Running out of counted records gives its own code, distinct from the corrupt-data code for
  // records that leave the payload.
  EXPECT_EQ(file_record_next(&rec, &h2), ENGINE_ERR_END_OF_ITEMS);
}

TEST_F(ComponentRecordsTest, StringsMustEndInZero) {
  // Both lengths are 2 and both strings fill them with letters, leaving no room for a terminator.
  std::vector<uint8_t> r = head({{FR_OLD_PATH_LEN, 2}, {FR_NEW_PATH_LEN, 2}, {FR_ACTION, 3}});
  units(r, u"xy", false);
  units(r, u"zw", false);
  load(component(r, 1, 0));
  uint32_t scratch = 0;
  ASSERT_EQ(component_read_header(&rec, 0, &scratch, false), ENGINE_OK);
  FileRecordHead h{};
  ASSERT_EQ(file_record_first(&rec, &h), ENGINE_OK);
  // The buffer serves both copies. Each reports corrupt data, but they leave different contents
  // behind, which the checks on s[1] pin down.
  uint16_t s[2];
  EXPECT_EQ(file_record_copy_old_path(&h, s), ENGINE_ERR_CORRUPT_DATA);
  EXPECT_EQ(s[1], 0);  // cut to end in 0
  EXPECT_EQ(file_record_copy_new_path(&h, s), ENGINE_ERR_CORRUPT_DATA);
  EXPECT_EQ(s[1], u'w');  // left as it stands
}

TEST_F(ComponentRecordsTest, PartitionOfARecordByName) {
  std::vector<uint16_t> boot = {'b', 'o', 'o', 't', 0}, dsp = {'d', 's', 'p', 0};
  // The index expected is the position in this array: 0 for dsp, 1 for boot.
  PartitionHandlerRecord records[2] = {};
  records[0].entry.name = dsp.data();
  records[1].entry.name = boot.data();
  struct Case {
    uint32_t action;
    std::u16string old_name, new_name;
    EngineError want;
    uint32_t index;
  } cases[] = {
      {3, u"", u"boot", ENGINE_OK, 1},
      {2, u"dsp", u"boot", ENGINE_OK, 0},  // a removal goes by the old name
      {2, u"", u"boot", ENGINE_ERR_NO_SUCH_PARTITION, 0},
      {3, u"boot", u"", ENGINE_ERR_NO_SUCH_PARTITION, 0},
      {3, u"", u"Boot", ENGINE_ERR_NO_SUCH_PARTITION, 0},  // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // An empty name is coded as length 0 with no units at all, not as a lone terminator. "boot"
    // has length 5.
    uint32_t old_len = c.old_name.empty() ? 0 : static_cast<uint32_t>(c.old_name.size() + 1);
    uint32_t new_len = c.new_name.empty() ? 0 : static_cast<uint32_t>(c.new_name.size() + 1);
    std::vector<uint8_t> r = head({{FR_OLD_PART_LEN, old_len}, {FR_NEW_PART_LEN, new_len}, {FR_ACTION, c.action}});
    if (old_len) units(r, c.old_name);
    if (new_len) units(r, c.new_name);
    pad(r);
    load(component(r, 1, 0));
    // Each header read keeps its decoded records in the region, so it starts afresh for each case.
    region_init(&QDPIGlobalResources::mal, port().ram_start, port().ram_size);
    uint32_t scratch = 0;
    ASSERT_EQ(component_read_header(&rec, 0, &scratch, false), ENGINE_OK);
    FileRecordHead h{};
    ASSERT_EQ(file_record_first(&rec, &h), ENGINE_OK);
    const uint32_t before = QDPIGlobalResources::mal.curr_start;
    // 99 is no valid index, so a lookup that succeeds without setting it would show.
    uint32_t index = 99;
    EXPECT_EQ(partition_index_by_name(&h, records, 2, &index), c.want);
    if (c.want == ENGINE_OK) {
      EXPECT_EQ(index, c.index);
    }
    EXPECT_EQ(QDPIGlobalResources::mal.curr_start, before);  // the name buffer went back
  }
}

// Part lengths from the package never reach past the decoded records.
TEST_F(ComponentRecordsTest, RecordsLeavingThePayloadAreCorrupt) {
  // The large values are picked to wrap in 32-bit arithmetic: 0x80000000 units times 2 bytes is 0,
  // and 0xFFFFFFFF rounded up to a multiple of 4 is 0 as well. A bound checked after such a wrap
  // would let them pass.
  const std::pair<int, uint32_t> bad[] = {
      {FR_ATTR1_SIZE, 0xFFFFFFFFu}, {FR_OLD_PATH_LEN, 0x80000000u}, {FR_DEV_NAME2_LEN, 0xFFFFFFFFu},
      {FR_BLOB_Y_SIZE, 1}};  // one byte more than the record holds
  for (auto [word, value] : bad) {
    SCOPED_TRACE(word);
    std::vector<uint8_t> r = head({{word, value}, {FR_ACTION, 3}});
    load(component(r, 1, 0));
    region_init(&QDPIGlobalResources::mal, port().ram_start, port().ram_size);
    uint32_t scratch = 0;
    // The header read still succeeds, as part lengths are checked when the walk reaches the
    // record.
    ASSERT_EQ(component_read_header(&rec, 0, &scratch, false), ENGINE_OK);
    FileRecordHead h{};
    EXPECT_EQ(file_record_first(&rec, &h), ENGINE_ERR_CORRUPT_DATA);
  }
  // More records counted than the payload holds.
  std::vector<uint8_t> r = head({{FR_ACTION, 3}});
  // The count says three but the payload holds one, so the first record is fine and the step to
  // the second fails.
  load(component(r, 3, 0));
  uint32_t scratch = 0;
  ASSERT_EQ(component_read_header(&rec, 0, &scratch, false), ENGINE_OK);
  FileRecordHead h{};
  ASSERT_EQ(file_record_first(&rec, &h), ENGINE_OK);
  EXPECT_EQ(file_record_next(&rec, &h), ENGINE_ERR_CORRUPT_DATA);
}

TEST_F(ComponentRecordsTest, SignatureCoversTheComponentInPieces) {
  std::vector<uint8_t> r = head({{FR_ACTION, 3}});
  std::vector<uint8_t> c = component(r, 1, 0);
  // The total is 65541 bytes. Without the CRC word 65537 remain to be checked: one piece of 65536
  // and one of 1.
  c.resize(65536 + 4 + 1, 0x77);  // one byte beyond a whole piece
  // The size word lies inside the range the CRC covers, so it is changed before the CRC is
  // computed again.
  put32(c, 24, static_cast<uint32_t>(c.size()));
  put32(c, 0, dp_builder::crc32_of(c.data() + 4, c.size() - 4));
  load(c);
  ASSERT_EQ(component_read_header(&rec, 0, nullptr, true), ENGINE_OK);
  // Collects the large delta reads from the port's call log. The size limit drops the small header
  // reads and also the final one-byte piece, which is checked through the last call instead.
  std::vector<uint32_t> sizes;
  for (const PortCall& call : port().calls)
    if (call.fn == "VN_GetDelta" && call.address >= 4 && call.size > 84) sizes.push_back(call.size);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{65536}));
  EXPECT_EQ(port().calls.back().size, 1u);

  // Flips one bit behind the CRC word and leaves the CRC as it was.
  c[200] ^= 1;
  load(c);
  EXPECT_EQ(component_read_header(&rec, 0, nullptr, true), ENGINE_ERR_CORRUPT_DATA);
  EXPECT_EQ(port().traced("VN Error - 8000000d - Unexpected component delta signature."), 1u);

  // A component smaller than its own header has nothing to verify.
  std::vector<uint8_t> tiny = component(r, 1, 0);
  // A size of 4 leaves 4 - 4 = 0 bytes after the CRC word. The CRC-32 of nothing is 0, so the
  // stored value would match; the refusal has to come from the size.
  put32(tiny, 24, 4);
  put32(tiny, 0, 0);
  load(tiny);
  EXPECT_EQ(component_read_header(&rec, 0, nullptr, true), ENGINE_ERR_CORRUPT_DATA);
}

}  // namespace
}  // namespace engine_test
