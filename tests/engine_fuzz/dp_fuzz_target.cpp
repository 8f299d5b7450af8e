// libFuzzer target: arbitrary bytes as the delta of one installer run
// (Op 2) over the test port, which reaches the deployment package reader,
// the component header and the decoder of the coded file records; then the
// record decoder alone over a component at offset 0 of the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "engine/image/wdxg.h"
#include "engine/installer/component_delta.h"
#include "engine/installer/deployment_package.h"
#include "engine/installer/installer.h"
#include "engine/installer/mal.h"
#include "tests/engine_support/test_port.h"

namespace {

constexpr uint32_t kRam = 0x100000;

EngineError locate(uint32_t index, uint32_t* out_offset, const uint32_t* ids, uint32_t n, uint8_t kind) {
  uint32_t size = 0;
  return dp_locate_component(index, out_offset, &size, ids, n, kind);
}

// Assigns delta and flash afresh, so that an input does not see flash written by the one before.
// The entry's result is ignored: a refusal is as good an outcome as a success, and only a crash or
// a sanitizer report counts.
void run_installer(const uint8_t* data, size_t size) {
  engine_test::TestPort& p = engine_test::port();
  p.delta.assign(data, data + size);
  p.flash.assign(4 * p.block_size, 0x5A);
  p.locate = locate;
  engine_test::begin_run();
  static uint16_t name[] = {'I', 'T', '_', 'B', 'O', 'O', 'T', 0};
  UpdatePartitionEntry e{};
  e.name = e.name2 = name;
  e.sector_size = e.block_size = p.block_size;
  e.size = 4 * p.block_size;
  e.rom_type = 4;
  e.compression_type = 2;
  uint32_t backups[2] = {0, p.block_size};
  uint32_t ids[1] = {0};
  uint32_t result_address = 0, result_size = 0, user = 0;
  UpdateParams params{};
  params.op = INSTALLER_OP_DRY_RUN;
  params.ram_start = p.ram_start;
  params.ram_size = p.ram_size;
  params.num_buff = 2;
  params.bckbuffer = backups;
  params.partition_count = 1;
  params.partitions = &e;
  params.result_address = &result_address;
  params.result_size = &result_size;
  params.id_list = ids;
  params.id_count = 1;
  params.kind = 1;
  params.user_data = &user;
  installer_entry(&params);
}

// Works on the delta that run_installer left in the port, so it has to run after it. The allocator
// region and wdxG.error are reset first because the installer run may have changed both.
void run_record_decoder() {
  engine_test::TestPort& p = engine_test::port();
  region_init(&QDPIGlobalResources::mal, p.ram_start, p.ram_size);
  wdxG.error = ENGINE_OK;
  ComponentHeaderRecord rec{};
  uint32_t payload = 0;
  if (component_read_header(&rec, 0, &payload, false) != ENGINE_OK) return;
  FileRecordHead head{};
  static uint16_t name[] = {'I', 'T', '_', 'B', 'O', 'O', 'T', 0};
  PartitionHandlerRecord record{};
  record.entry.name = name;
  uint32_t index = 0;
  // Stops at the first result other than ENGINE_OK, whether the records ran out or one was
  // malformed.
  for (EngineError err = file_record_first(&rec, &head); err == ENGINE_OK; err = file_record_next(&rec, &head)) {
    partition_index_by_name(&head, &record, 1, &index);
    std::vector<uint16_t> units(head.words[FR_OLD_PATH_LEN] + 1u);
    if (units.size() < 0x10000) file_record_copy_old_path(&head, units.data());
  }
}

// The caller must have checked that at + 3 is inside b. The top byte is widened before its shift
// because 0x80 << 24 does not fit an int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put_le(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The mask 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is folded in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The same bytes with the package's size, trailer and first component's
// CRC-32 made to agree, so that mutations reach past the checks.
std::vector<uint8_t> with_checks_fixed(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  if (b.size() < 120) return b;
  put_le(b, 28, static_cast<uint32_t>(b.size()));
  uint32_t table = le32(b, 32);
  // The sum is taken in 64 bits: an offset of 0xFFFFFFF0 plus 28 would wrap to 12 in 32 bits and
  // pass. The last 4 bytes stay out because they hold the trailer.
  if (static_cast<uint64_t>(table) + 28 <= b.size() - 4) {
    uint32_t comp = le32(b, table + 20);
    if (static_cast<uint64_t>(comp) + 84 <= b.size() - 4) {
      uint64_t csize = le32(b, comp + 24);
      // The CRC sits in the component's first word and covers the rest, so a size below 4 would
      // make csize - 4 wrap.
      if (csize >= 4 && comp + csize <= b.size() - 4) put_le(b, comp, crc(b.data() + comp + 4, csize - 4));
    }
  }
  // Comes last because the trailer also covers the size and the component CRC stored above.
  put_le(b, b.size() - 4, crc(b.data(), b.size() - 4));
  return b;
}

}  // namespace

// The port is set up once per process and reused by later inputs. The bytes run unaltered first,
// which exercises the checks themselves, and then with the checks made to agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    engine_test::reset_port(kRam);
    ready = true;
  }
  run_installer(data, size);
  run_record_decoder();
  std::vector<uint8_t> fixed = with_checks_fixed(data, size);
  run_installer(fixed.data(), fixed.size());
  return 0;
}
