/*
 * Boots a board file again and again, reading the NAND counters from each boot's report and the
 * status word from the unit store, until the update is done, fails or runs out of boots. The board
 * file is the only state carried from one boot to the next. A separate check then reads the flash
 * and the unit store back and compares them with the expected images and units, and optionally
 * with flash states taken earlier. Those states come from fotasim_read_state, so the one for the
 * time before the update has to be read before the first boot changes the board.
 */
#include "sim/fotasim/fotasim_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/core/sim_board_file.h"
#include "sim/nand/sim_nand.h"
#include "startup/host_reset_entry.h"

namespace {

// Takes the value from a "key=value" line. The '=' is part of the prefix match, so a key that
// merely begins another key doesn't match it. The last matching line wins, and an absent key gives
// 0, the same as a counter that stayed at zero. std::stoull throws if the text after '=' doesn't
// start with a number.
uint64_t report_value(const std::string& report, const std::string& key) {
  std::istringstream lines(report);
  std::string line;
  uint64_t value = 0;
  while (std::getline(lines, line))
    if (line.rfind(key + "=", 0) == 0) value = std::stoull(line.substr(key.size() + 1));
  return value;
}

std::string hex_word(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

}  // namespace

namespace {
// Sum of one counter over every boot of the run.
template <typename Field>
uint64_t sum_over_boots(const std::vector<UpdateBoot>& boots, Field field) {
  uint64_t n = 0;
  for (const auto& b : boots) n += field(b);
  return n;
}
}  // namespace

uint64_t UpdateRun::programs() const {
  return sum_over_boots(boots, [](const UpdateBoot& b) { return b.programs; });
}
uint64_t UpdateRun::erases() const {
  return sum_over_boots(boots, [](const UpdateBoot& b) { return b.erases; });
}
uint64_t UpdateRun::device_ns() const {
  return sum_over_boots(boots, [](const UpdateBoot& b) { return b.device_ns; });
}
uint64_t UpdateRun::failures() const {
  return sum_over_boots(boots, [](const UpdateBoot& b) { return b.failures; });
}
uint64_t UpdateRun::sim_ns() const {
  return sum_over_boots(boots, [](const UpdateBoot& b) { return b.result.sim_ns; });
}

UpdateRun fotasim_run_update(const std::string& board, const SimBoardConfig& config, uint32_t max_boots,
                             const std::function<void(uint32_t, const UpdateBoot&)>& each) {
  return fotasim_run_update_each(board, [&](uint32_t) { return config; }, max_boots, each);
}

// The end of a boot is judged in order: fatal ends first, then done, then a recorded failure.
// Whatever is left, such as a reset with the update still in progress, goes on to the next boot on
// the same board.
UpdateRun fotasim_run_update_each(const std::string& board, const std::function<SimBoardConfig(uint32_t)>& config_for,
                                  uint32_t max_boots, const std::function<void(uint32_t, const UpdateBoot&)>& each) {
  UpdateRun run;
  // The options are shared by the whole loop; only the config is replaced before each boot.
  SimBootOptions options;
  options.board_path = board;
  options.entry = fw_host_reset_entry;
  for (uint32_t i = 0; i < max_boots; i++) {
    options.config = config_for(i);
    UpdateBoot b;
    b.result = sim_boot_once(options);
    b.programs = report_value(b.result.report, "nand.programs");
    b.erases = report_value(b.result.report, "nand.erases");
    b.device_ns = report_value(b.result.report, "nand.device_ns");
    b.failures = report_value(b.result.report, "nand.program_failures") +
                 report_value(b.result.report, "nand.erase_failures");
    handset::Units units;
    std::string error;
    // When the store can't be read or lacks the unit, the status stays 0. After a reset that
    // counts as a failure below, because 0 has neither the done pattern nor 0xF0 in bits 4 to 7.
    if (handset::read_units(board, &units, &error) && units.count(2401)) b.status = handset::le32(units[2401]);
    // Stored before the end is judged, so the boot that stops the run is still counted in the
    // totals and seen by the callback.
    run.boots.push_back(b);
    if (each) each(i, run.boots.back());
    const SimBootEnd end = b.result.end;
    if (end == SimBootEnd::CRASH || end == SimBootEnd::TIME_LIMIT || end == SimBootEnd::ENTRY_RETURNED) {
      run.error = std::string("boot ") + std::to_string(i + 1) + " ended: " + sim_boot_end_name(end);
      return run;
    }
    // Bits 4 to 7 hold the outcome. After a reset, 0xFF000000 means done, 0xFF0000F0 boots again,
    // and 0xFF000010 stops the run as a failure. The low four bits don't affect the choice.
    const uint32_t outcome = b.status & 0xF0;
    if (end == SimBootEnd::RESET && (b.status & 0xFFFFFF00u) == 0xFF000000u && outcome == 0) {
      // A done status alone isn't enough: the boot must also have written a restart reason, and it
      // must be the normal one. Otherwise the run ends here with an error.
      run.done = b.result.restart_written && b.result.restart_reason == FOTASIM_NORMAL_REASON;
      if (!run.done) run.error = "done, but the reboot was not normal: reason " + hex_word(b.result.restart_reason);
      return run;
    }
    // A recorded failure repeats on every later boot: stop at the first.
    if (end == SimBootEnd::RESET && outcome != 0xF0) {
      run.error = "boot " + std::to_string(i + 1) + " ended with status " + hex_word(b.status);
      return run;
    }
  }
  run.error = "not done after " + std::to_string(max_boots) + " boots";
  return run;
}

// A check that returned early can't pass, since package_erased starts out false.
bool HandsetCheck::ok() const {
  if (!error.empty() || !unit_differences.empty() || !flash_differences.empty() || !package_erased) return false;
  for (const auto& p : partitions)
    if (!p.equal) return false;
  return true;
}

std::string HandsetCheck::describe() const {
  std::string out;
  if (!error.empty()) out += error + "\n";
  for (const auto& p : partitions)
    if (!p.equal) out += p.name + ": crc " + hex_word(p.after) + ", target " + hex_word(p.target) + "\n";
  for (const auto& f : flash_differences) out += f + "\n";
  for (const auto& u : unit_differences) out += u + "\n";
  if (!package_erased) out += "cache: the package was not erased\n";
  return out;
}

// A partition that isn't in the spec or can't be read is left out of the map; the check then shows
// 0 as its CRC before the update.
std::map<std::string, uint32_t> fotasim_partition_crcs(const std::string& board, const handset::Spec& spec,
                                                        const handset::Expected& expected) {
  std::map<std::string, uint32_t> crcs;
  for (const auto& [name, image] : expected.partitions) {
    const handset::Partition* p = handset::find_partition(spec, name);
    std::vector<uint8_t> data;
    if (p && handset::read_partition(board, *p, &data)) crcs[name] = handset::crc32(data, image.size());
  }
  return crcs;
}

bool fotasim_read_state(const std::string& board, const handset::Spec& spec, FlashState* state, std::string* error) {
  if (!handset::read_partitions_by_driver(board, spec, &state->reads, error)) return false;
  SimBoardFile f;
  uint64_t size = 0;
  uint8_t* region = f.open(board) ? f.region("nand", &size) : nullptr;
  const SimNandFlash flash = SimNandFlash::of_region(region, size);
  if (!flash.valid()) {
    *error = "no NAND array in " + board;
    return false;
  }
  state->raw_block_crcs.assign(flash.blocks(), 0);
  std::vector<uint8_t> page(flash.raw_page_size());
  for (uint32_t b = 0; b < flash.blocks(); b++) {
    // One CRC runs on through the pages of the block in order, so a change in any page changes the
    // block's single value.
    uLong crc = ::crc32(0, nullptr, 0);
    for (uint32_t p = 0; p < SIM_NAND_PAGES_PER_BLOCK; p++) {
      flash.read_raw(b * SIM_NAND_PAGES_PER_BLOCK + p, page.data());
      crc = ::crc32(crc, page.data(), static_cast<uInt>(page.size()));
    }
    state->raw_block_crcs[b] = static_cast<uint32_t>(crc);
  }
  return true;
}

namespace {

// First byte at which a and b differ, -1 when equal.
int64_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // When one buffer is a prefix of the other, the shorter length is the answer: sizes 4 and 6 with
  // the same first four bytes give 4.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return static_cast<int64_t>(i);
  return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

void compare_with_basis(const FlashState& now, const handset::Spec& spec, const handset::Expected& expected,
                        const CheckBasis& basis, HandsetCheck* c) {
  // This also covers the bytes behind the end of the target image, which the comparison with the
  // target never looks at.
  if (basis.clean)
    for (const auto& [name, image] : expected.partitions) {
      auto a = now.reads.partitions.find(name);
      auto b = basis.clean->reads.partitions.find(name);
      if (a == now.reads.partitions.end() || b == basis.clean->reads.partitions.end()) continue;
      const int64_t at = first_difference(a->second.data, b->second.data);
      if (at >= 0)
        c->flash_differences.push_back(name + ": differs from the update without faults at byte " +
                                       std::to_string(at));
    }
  if (!basis.before) return;
  // Marks the blocks the update may change. Blocks left unmarked must keep their raw CRC.
  std::vector<bool> updated(now.raw_block_crcs.size(), false);
  auto claim = [&](uint32_t first, uint32_t count) {
    // The second bound keeps a range that runs past the end of the chip from writing outside the
    // vector.
    for (uint32_t b = first; b < first + count && b < updated.size(); b++) updated[b] = true;
  };
  claim(now.reads.kv_first_block, now.reads.kv_blocks);
  for (const handset::Partition& p : spec.partitions) {
    if (!expected.partitions.count(p.name) && p.name != "cache") {
      auto a = now.reads.partitions.find(p.name);
      auto b = basis.before->reads.partitions.find(p.name);
      if (a != now.reads.partitions.end() && b != basis.before->reads.partitions.end() &&
          first_difference(a->second.data, b->second.data) >= 0)
        c->flash_differences.push_back(p.name + ": changed by the update");
      // The blocks stay unmarked, so the raw comparison below covers them too, spare bytes
      // included.
      continue;
    }
    claim(p.first_block, p.blocks);
  }
  // Both vectors are indexed by the same block number below, so their sizes have to match first.
  if (basis.before->raw_block_crcs.size() != now.raw_block_crcs.size()) {
    c->flash_differences.push_back("the chip's size changed");
    return;
  }
  for (uint32_t b = 0; b < updated.size(); b++)
    if (!updated[b] && now.raw_block_crcs[b] != basis.before->raw_block_crcs[b])
      c->flash_differences.push_back("block " + std::to_string(b) + " outside the update changed");
}

}  // namespace

HandsetCheck fotasim_check_handset(const std::string& board, const handset::Spec& spec,
                                   const handset::Expected& expected, const std::map<std::string, uint32_t>& before,
                                   const CheckBasis& basis) {
  HandsetCheck c;
  FlashState now;
  if (!fotasim_read_state(board, spec, &now, &c.error)) return c;
  for (const auto& [name, read] : now.reads.partitions)
    if (read.unreadable_page >= 0)
      c.flash_differences.push_back(name + ": page " + std::to_string(read.unreadable_page) + " fails ECC");
  for (const auto& [name, image] : expected.partitions) {
    PartitionCheck pc;
    pc.name = name;
    pc.length = static_cast<uint32_t>(image.size());
    pc.target = handset::crc32(image, image.size());
    auto it = before.find(name);
    pc.before = it == before.end() ? 0 : it->second;
    auto read = now.reads.partitions.find(name);
    // std::equal reads image.size() bytes from the partition, so shorter data must not get that
    // far. Such a partition keeps after at 0 and equal at false.
    if (read != now.reads.partitions.end() && read->second.data.size() >= image.size()) {
      const std::vector<uint8_t>& data = read->second.data;
      pc.after = handset::crc32(data, image.size());
      pc.equal = std::equal(image.begin(), image.end(), data.begin());
    }
    c.partitions.push_back(pc);
  }
  auto cache = now.reads.partitions.find("cache");
  // A cache partition missing from the read counts as not erased.
  c.package_erased = cache != now.reads.partitions.end() &&
                     std::all_of(cache->second.data.begin(), cache->second.data.end(), [](uint8_t b) { return b == 0xFF; });
  compare_with_basis(now, spec, expected, basis, &c);
  handset::Units units;
  if (!handset::read_units(board, &units, &c.error)) return c;
  // This pass finds lost and changed units, and the next one finds units nobody expected; together
  // they require exactly the expected set.
  for (const auto& [id, value] : expected.units) {
    auto it = units.find(id);
    if (it == units.end()) c.unit_differences.push_back("unit " + std::to_string(id) + " lost");
    else if (it->second != value) c.unit_differences.push_back("unit " + std::to_string(id) + " differs");
  }
  for (const auto& [id, value] : units)
    if (!expected.units.count(id)) c.unit_differences.push_back("unit " + std::to_string(id) + " unexpected");
  return c;
}

bool fotasim_copy_board(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  const off_t length = lseek(in, 0, SEEK_END);
  // Setting the full length first means a hole at the end of the file needs no write. An empty
  // source fails here.
  bool ok = length > 0 && ftruncate(out, length) == 0;
  // Holes (erased flash) stay holes.
  off_t at = 0;
  std::vector<char> buf(1 << 20);
  while (ok && at < length) {
    const off_t data = lseek(in, at, SEEK_DATA);
    // lseek fails with ENXIO when no data follows, so the rest is a hole that ftruncate already
    // provided.
    if (data < 0) break;
    // The end of a file counts as a hole, so this also bounds the last stretch of data.
    const off_t hole = lseek(in, data, SEEK_HOLE);
    for (off_t p = data; ok && p < hole;) {
      const ssize_t n = pread(in, buf.data(), std::min<off_t>(static_cast<off_t>(buf.size()), hole - p), p);
      // A short write counts as failure. A short read is fine: p moves on by the bytes read and
      // the loop fetches the rest.
      ok = n > 0 && pwrite(out, buf.data(), static_cast<size_t>(n), p) == n;
      p += n > 0 ? n : 0;
    }
    at = hole;
  }
  ::close(in);
  // The close comes first so that it also happens after a failed copy, and its own error makes the
  // copy fail.
  return ::close(out) == 0 && ok;
}
