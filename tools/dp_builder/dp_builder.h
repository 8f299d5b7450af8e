// Deployment package builder (host): one image component per package,
// wrapping a given image delta, as the device maker's package tool writes
// it: header, entry, delta table, the component with its header, its one
// update file record coded as an LZMA-alone stream, and both CRC-32s.
// Malformed variants exist for the engine's tests.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace dp_builder {

enum class Malform {
  kNone,
  kBadMagic,               // byte 17 of the magic not NUL
  kBadVersion,             // format version 5
  kBadTrailer,             // package CRC-32 off by one
  kBadComponentSig,        // component CRC-32 off by one
  kBadComponentVersion,    // component version 62301
  kEntryCountMismatch,     // delta table counts 1, 0, 1 with one entry
  kTotalSizeTiny,          // total size 3: the trailer would lie before the package
  kTotalSizeBelowHeader,   // total size 79
  kHugeEntryRecords,       // entry record count 0x15555555: 28 + 12n wraps 32 bits
  kTableOffsetOutside,     // delta table beyond the package
  kRecordsEndBeyondSize,   // records_end past the component's end
  kRecordPartsBeyondPayload,  // a record whose part lengths leave the decoded records
  kHugeActionCounts,       // additions counted so that total x 120 wraps 32 bits
  kTwoRecords,             // two update records for the one partition
  kAdditionRecord,         // the record adds instead of updating
  kUnknownPartition,       // the record names a partition the handset lacks
  kPartitionNumberFiltered,  // partition number 0: the merge skips the record
  kEntryKind0,             // entry flag 0x2: not relevant to the agent's selection
  kRecreationPartition,    // the component asks for the recreation partition
  kCorruptRecordStream,    // the LZMA-coded records damaged
  kComponentSizeTiny,      // component size 4: no bytes under its CRC-32
  kFlags2Bit3,             // the wrapped delta's second flag word has bit 3 set
  kNoRecords,              // the component counts no file records: no partition has work
};

struct ComponentSpec {
  std::string partition_name = "IT_BOOT";  // the handset's partition entry name
  std::vector<uint8_t> delta;              // the image delta, carried as it is
  uint32_t old_size = 0, new_size = 0;
  uint32_t old_sig = 0, new_sig = 0;       // CRC-32 of the old and new image
  uint32_t partition_id = 0;               // entry id; the agent selects id 0, kind 1
  uint32_t option_words[2] = {0, 0};       // ORed into the engine's image-update flags
};

struct BuildOptions {
  Malform malform = Malform::kNone;
  uint32_t lzma_preset = 6;
};

std::vector<uint8_t> build_package(const ComponentSpec& spec, const BuildOptions& options = {});

// Offsets the builder used, for tests that patch a package.
struct PackageLayout {
  uint32_t entry_offset, table_offset, component_offset, component_size, records_end, data_start, total_size;
};
PackageLayout package_layout(const std::vector<uint8_t>& package);

const char* malform_name(Malform m);
bool malform_from_name(const std::string& name, Malform* out);
std::vector<Malform> all_malforms();

uint32_t crc32_of(const uint8_t* data, size_t size);

}  // namespace dp_builder
