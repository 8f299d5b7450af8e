/*
 * Assembles a deployment package in memory around one image delta, and reads the offsets back out
 * of a finished one. build_package works from the inside out: the update record is laid out and
 * LZMA-coded, the component wraps it together with the delta, and the package wraps the component.
 * The component's checksum is stored before the component is copied into the package, and the
 * package's trailer comes last because it covers everything before it. The chosen Malform bends
 * fields or bytes on the way.
 */
#include "tools/dp_builder/dp_builder.h"

#include <zlib.h>

#include <stdexcept>

#include "tools/dp_builder/lzma_alone.h"

namespace dp_builder {

namespace {

constexpr uint32_t kFormatVersion = 4;
constexpr uint32_t kHeaderSize = 80;
constexpr uint32_t kEntryHead = 28;
constexpr uint32_t kTableHead = 20;
constexpr uint32_t kComponentHeader = 84;
// The 84-byte component header and two 16-byte blocks come first: 84 + 32 = 116.
constexpr uint32_t kRecordsStart = 116;
constexpr uint32_t kComponentVersion = 62300;
constexpr uint32_t kComponentTypeImage = 100;

// Stores v little-endian and grows b when the word passes its end, so a write at b.size() appends;
// append32 relies on this.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (at + 4 > b.size()) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

void append32(std::vector<uint8_t>& b, uint32_t v) { put32(b, b.size(), v); }

// Widens each char to a 16-bit unit with a zero high byte, which is UTF-16 for ASCII names; UTF-8
// sequences would not be converted. A zero unit ends the string.
void append_utf16(std::vector<uint8_t>& b, const std::string& s) {
  for (char ch : s) {
    b.push_back(static_cast<uint8_t>(ch));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
}

void pad4(std::vector<uint8_t>& b) {
  while (b.size() % 4) b.push_back(0);
}

uint32_t units(const std::string& s) { return static_cast<uint32_t>(s.size() + 1); }

// One update record: the head, then the four partition names (old, new,
// first device, second device) padded together.
std::vector<uint8_t> file_record(const ComponentSpec& spec, const std::string& name, uint32_t action,
                                 uint32_t partition_number, bool parts_beyond) {
  std::vector<uint8_t> r;
  const uint32_t n = units(name);
  // Name lengths are in 16-bit units with the terminator, 8 for IT_BOOT, and must match the names
  // appended below. The second device's length is 0, so no fourth name follows.
  const uint32_t head[25] = {
      0, 0,              // no paths
      n, n, n, 0,        // old part, first device, new part, second device
      0, 0, 0, 0,        // no attributes or blobs
      spec.old_size, spec.new_size, spec.old_size, spec.new_size,
      action, spec.old_sig, spec.new_sig,
      0, 0, 0,
      0,                 // data_offset: the delta starts the component's data
      0, 0, 0,
      partition_number,
  };
  for (uint32_t w : head) append32(r, w);
  if (parts_beyond) put32(r, 9 * 4, 0x7FFFFFF0u);  // blob Y far beyond the record
  append_utf16(r, name);  // old partition
  append_utf16(r, name);  // new partition
  append_utf16(r, name);  // first device name
  // IT_BOOT gives 100 + 3 * 16 = 148 bytes and needs no padding; IT_NOWHERE gives 100 + 3 * 22 =
  // 166 and is padded to 168, so a second record starts on a word boundary.
  pad4(r);
  return r;
}

}  // namespace

uint32_t crc32_of(const uint8_t* data, size_t size) {
  // Empty input answers 0, the CRC-32 of no bytes, without handing the pointer to zlib.
  return size ? static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size))) : 0;
}

std::vector<uint8_t> build_package(const ComponentSpec& spec, const BuildOptions& options) {
  const Malform m = options.malform;
  std::string name = m == Malform::kUnknownPartition ? "IT_NOWHERE" : spec.partition_name;

  // File records, coded.
  const uint32_t action = m == Malform::kAdditionRecord ? 1 : 3;
  const uint32_t number = m == Malform::kPartitionNumberFiltered ? 0 : 0xFFFF;
  std::vector<uint8_t> records = file_record(spec, name, action, number, m == Malform::kRecordPartsBeyondPayload);
  uint32_t record_count = 1;
  if (m == Malform::kTwoRecords) {
    std::vector<uint8_t> second = file_record(spec, name, action, number, false);
    records.insert(records.end(), second.begin(), second.end());
    record_count = 2;
  }
  std::vector<uint8_t> coded = lzma_alone_encode(records, options.lzma_preset);
  if (m == Malform::kCorruptRecordStream) {
    // Starts behind the 13-byte LZMA-alone header, so the properties and the stated size stay
    // intact and the damage lies in the coded data.
    for (size_t i = 13; i < coded.size(); i += 7) coded[i] ^= 0x5A;
  }

  std::vector<uint8_t> delta = spec.delta;
  if (m == Malform::kFlags2Bit3) {
    // Pads a short delta with zeros so that the word at 36 exists. The change is made in a copy,
    // before the component's CRC-32 is taken, which therefore covers it.
    if (delta.size() < 40) delta.resize(40);
    put32(delta, 36, get32(delta, 36) | 0x8);
  }

  // Component: header, the two 16-byte blocks, the records, the data.
  std::vector<uint8_t> comp(kRecordsStart, 0);
  comp.insert(comp.end(), coded.begin(), coded.end());
  pad4(comp);
  const uint32_t records_end = static_cast<uint32_t>(comp.size());
  const uint32_t data_start = records_end;  // no second coded range
  comp.insert(comp.end(), delta.begin(), delta.end());
  pad4(comp);
  // Final from here on: the writes below stay within the first 116 bytes, so put32 does not grow
  // comp.
  uint32_t size = static_cast<uint32_t>(comp.size());
  put32(comp, 4, m == Malform::kBadComponentVersion ? kComponentVersion + 1 : kComponentVersion);
  put32(comp, 8, kComponentTypeImage);
  put32(comp, 16, kComponentHeader);        // block 1
  put32(comp, 20, kComponentHeader + 16);   // block 2
  put32(comp, 24, m == Malform::kComponentSizeTiny ? 4 : size);
  put32(comp, 44, m == Malform::kRecordsEndBeyondSize ? size + 0x1000 : records_end);
  put32(comp, 48, data_start);
  // Action counts 0 to 4.
  put32(comp, 60 + 4 * 1, m == Malform::kHugeActionCounts ? 0x02222223u : 0);
  // With kHugeActionCounts and one record the counts add up to 0x02222223 + 1 = 35791396; times
  // 120 that is 4294967520, which wraps to 224 in 32 bits.
  put32(comp, 60 + 4 * 3, m == Malform::kNoRecords ? 0 : record_count);
  // Block 1: the two option words, then word 2 bit 0 asks for the recreation partition.
  put32(comp, kComponentHeader + 0, spec.option_words[0]);
  put32(comp, kComponentHeader + 4, spec.option_words[1]);
  put32(comp, kComponentHeader + 8, m == Malform::kRecreationPartition ? 1 : 0);
  // Skips word 0, where the result is stored, and must follow the other component writes. With a
  // stated size of 4 no bytes are covered, so the matching value is 0.
  uint32_t sig = m == Malform::kComponentSizeTiny ? 0 : crc32_of(comp.data() + 4, size - 4);
  if (m == Malform::kBadComponentSig) sig += 1;
  put32(comp, 0, sig);

  // Package: header, one entry, the delta table, the component, the trailer.
  std::vector<uint8_t> pkg(kHeaderSize, 0);
  const char magic[] = "VandrelQDPPackage";
  for (size_t i = 0; i < 17; ++i) pkg[i] = static_cast<uint8_t>(magic[i]);
  if (m == Malform::kBadMagic) pkg[17] = 'X';
  put32(pkg, 20, m == Malform::kBadVersion ? kFormatVersion + 1 : kFormatVersion);
  put32(pkg, 24, 1);  // entries
  std::vector<uint8_t> entry(kEntryHead, 0);
  put32(entry, 16, m == Malform::kEntryKind0 ? 0x2 : 0);
  put32(entry, 20, spec.partition_id);
  // 12 * 0x15555555 is 0xFFFFFFFC, and adding the 28-byte head wraps to 24 in 32 bits.
  put32(entry, 24, m == Malform::kHugeEntryRecords ? 0x15555555u : 0);
  pkg.insert(pkg.end(), entry.begin(), entry.end());
  const uint32_t table_offset = static_cast<uint32_t>(pkg.size());
  // The table sits at 80 + 28 = 108 and the component at 108 + 20 + 8 = 136, so the component's
  // word alignment also holds within the package.
  const uint32_t component_offset = table_offset + kTableHead + 8;
  std::vector<uint8_t> table(kTableHead + 8, 0);
  put32(table, 8, 1);
  if (m == Malform::kEntryCountMismatch) put32(table, 16, 1);
  put32(table, kTableHead, component_offset);
  put32(table, kTableHead + 4, size);
  pkg.insert(pkg.end(), table.begin(), table.end());
  pkg.insert(pkg.end(), comp.begin(), comp.end());
  // Counts the four trailer bytes appended last, so the header can be finished before the CRC-32
  // runs over it.
  uint32_t total = static_cast<uint32_t>(pkg.size() + 4);
  put32(pkg, 32, m == Malform::kTableOffsetOutside ? total + 0x100 : table_offset);
  uint32_t stated_total = total;
  if (m == Malform::kTotalSizeTiny) stated_total = 3;
  if (m == Malform::kTotalSizeBelowHeader) stated_total = 79;
  put32(pkg, 28, stated_total);
  uint32_t trailer = crc32_of(pkg.data(), pkg.size());
  if (m == Malform::kBadTrailer) trailer += 1;
  append32(pkg, trailer);
  return pkg;
}

// Follows the stored offsets without range checks, so it needs a package whose table offset points
// inside it, not one built with kTableOffsetOutside. Fields a variant changed come back as stored.
PackageLayout package_layout(const std::vector<uint8_t>& p) {
  PackageLayout l{};
  l.entry_offset = kHeaderSize;
  l.table_offset = get32(p, 32);
  l.total_size = get32(p, 28);
  l.component_offset = get32(p, l.table_offset + kTableHead);
  l.component_size = get32(p, l.table_offset + kTableHead + 4);
  l.records_end = get32(p, l.component_offset + 44);
  l.data_start = get32(p, l.component_offset + 48);
  return l;
}

namespace {
struct NamedMalform {
  Malform m;
  const char* name;
};
// A new Malform needs a row here: without one malform_name answers "?", malform_from_name cannot
// find it and all_malforms leaves it out.
const NamedMalform kNames[] = {
    {Malform::kNone, "none"},
    {Malform::kBadMagic, "bad-magic"},
    {Malform::kBadVersion, "bad-version"},
    {Malform::kBadTrailer, "bad-trailer"},
    {Malform::kBadComponentSig, "bad-component-sig"},
    {Malform::kBadComponentVersion, "bad-component-version"},
    {Malform::kEntryCountMismatch, "entry-count-mismatch"},
    {Malform::kTotalSizeTiny, "total-size-tiny"},
    {Malform::kTotalSizeBelowHeader, "total-size-below-header"},
    {Malform::kHugeEntryRecords, "huge-entry-records"},
    {Malform::kTableOffsetOutside, "table-offset-outside"},
    {Malform::kRecordsEndBeyondSize, "records-end-beyond-size"},
    {Malform::kRecordPartsBeyondPayload, "record-parts-beyond-payload"},
    {Malform::kHugeActionCounts, "huge-action-counts"},
    {Malform::kTwoRecords, "two-records"},
    {Malform::kAdditionRecord, "addition-record"},
    {Malform::kUnknownPartition, "unknown-partition"},
    {Malform::kPartitionNumberFiltered, "partition-number-filtered"},
    {Malform::kEntryKind0, "entry-kind-0"},
    {Malform::kRecreationPartition, "recreation-partition"},
    {Malform::kCorruptRecordStream, "corrupt-record-stream"},
    {Malform::kComponentSizeTiny, "component-size-tiny"},
    {Malform::kFlags2Bit3, "flags2-bit3"},
    {Malform::kNoRecords, "no-records"},
};
}  // namespace

const char* malform_name(Malform m) {
  for (const NamedMalform& n : kNames)
    if (n.m == m) return n.name;
  return "?";
}

bool malform_from_name(const std::string& name, Malform* out) {
  for (const NamedMalform& n : kNames) {
    if (name == n.name) {
      *out = n.m;
      return true;
    }
  }
  return false;
}

// Leaves out kNone, which is no malformed variant; malform_from_name still accepts "none".
std::vector<Malform> all_malforms() {
  std::vector<Malform> v;
  for (const NamedMalform& n : kNames)
    if (n.m != Malform::kNone) v.push_back(n.m);
  return v;
}

}  // namespace dp_builder
