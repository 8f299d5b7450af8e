// Whole-partition read, write and erase over the NAND model: operation
// counts and modeled device time against the chip's floor (the time of the
// array operations and transfers the data alone needs).
#include <cstdio>
#include <vector>

#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "tests/support/nand_fixture.h"

namespace {

// The counters are running totals, so a phase's work is the later snapshot b minus the earlier a.
SimNandStats delta(const SimNandStats& a, const SimNandStats& b) {
  SimNandStats d{};
  d.page_reads = b.page_reads - a.page_reads;
  d.programs = b.programs - a.programs;
  d.erases = b.erases - a.erases;
  d.bytes_read = b.bytes_read - a.bytes_read;
  d.bytes_written = b.bytes_written - a.bytes_written;
  d.device_ns = b.device_ns - a.device_ns;
  return d;
}

// The last column is device time over floor time: 12 ms against 10 ms prints x1.20. A zero floor
// prints x0.00 instead of dividing by zero.
void row(const char* op, const SimNandStats& d, uint64_t floor_ns) {
  std::printf("  %-6s reads %6llu programs %6llu erases %4llu bytes_in %9llu bytes_out %9llu  device %9.3f ms"
              "  floor %9.3f ms  x%.2f\n",
              op, (unsigned long long)d.page_reads, (unsigned long long)d.programs, (unsigned long long)d.erases,
              (unsigned long long)d.bytes_read, (unsigned long long)d.bytes_written, d.device_ns / 1e6,
              floor_ns / 1e6, floor_ns ? double(d.device_ns) / double(floor_ns) : 0.0);
}

}  // namespace

int main() {
  const uint32_t blocks = 8;
  for (uint32_t rec : {1u, 2u, 14u, 16u}) {
    if (nand_fixture_start(rec, blocks + 2) != 0) return 1;
    const SimNandChipInfo& chip = nand_fixture_flash().chip();
    const SimNandTiming t = sim_nand_timing(chip);
    RawPartition p{};
    p.name[0] = 'b';
    p.first_block = 1;
    p.block_count = blocks;
    p.ecc_layout = ECC_LAYOUT_BOOT;
    p.page_data_size = 2048;
    const uint32_t pages = blocks * 64;
    // Transfer time is charged on the bytes the layout moves for a page, which need not equal the
    // 2048 data bytes.
    const uint64_t moved = nand_layout_page_bytes(ECC_LAYOUT_BOOT);
    std::vector<uint8_t> data(uint64_t(pages) * 2048);
    // The shifted term changes every 4096 bytes, so each such stretch of the 1 MiB buffer starts
    // with a different byte (stretch 3 starts with 3). Data read back from the wrong stretch
    // therefore fails the comparison below.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    std::printf("chip %u: %u-byte pages, %s bus, %u blocks of %u KiB, partition %u blocks\n", rec, chip.page_size,
                chip.wide_bus ? "16-bit" : "8-bit", chip.blocks, chip.block_size / 1024, blocks);

    SimNandStats s0 = nand_fixture_flash().boot_stats();
    if (nand_write_partition(&p, data.data(), data.size()) != static_cast<int32_t>(data.size())) return 1;
    // This snapshot ends the write phase and starts the read phase; the comparison in between runs
    // in host memory.
    SimNandStats s1 = nand_fixture_flash().boot_stats();
    // The floor is 8 block erases plus 512 page programs with their transfers.
    row("write", delta(s0, s1), blocks * t.erase_ns + pages * (t.program_ns + moved * t.byte_transfer_ns));

    std::vector<uint8_t> out(data.size());
    if (nand_read_partition(&p, out.data(), out.size()) != static_cast<int32_t>(out.size()) || out != data) return 1;
    SimNandStats s2 = nand_fixture_flash().boot_stats();
    // Reading needs no erase, so only array reads and transfers count.
    row("read", delta(s1, s2), pages * (t.page_read_ns + moved * t.byte_transfer_ns));

    if (nand_erase_partition(&p) != NAND_OK) return 1;
    SimNandStats s3 = nand_fixture_flash().boot_stats();
    row("erase", delta(s2, s3), blocks * t.erase_ns);
  }
  return 0;
}
