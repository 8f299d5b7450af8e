// The NAND chip model: array semantics, the fault plan and the counters.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/core/sim_board_file.h"
#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_clock.h"
#include "sim/nand/sim_nand_internal.h"

namespace {

// id, page, wide, device bytes, two-page mark; spare = page / 32.
struct ChipRow {
  uint32_t id;
  uint32_t page;
  uint32_t wide;
  uint32_t device_bytes;
  uint32_t two_page;
};
// The position gives the record number, row 0 being record 1. Backings store that number, so new
// rows belong at the end.
constexpr ChipRow kRows[SIM_NAND_CHIP_RECORDS] = {
    {0x1500AAEC, 2048, 0, 0x10000000, 0}, {0x5500BAEC, 2048, 1, 0x10000000, 0},
    {0x1500AA98, 2048, 0, 0x10000000, 0}, {0x5500BA98, 2048, 1, 0x10000000, 0},
    {0xD580B12C, 2048, 1, 0x08000000, 0}, {0x5590BC2C, 2048, 1, 0x08000000, 0},
    {0x1580AA2C, 2048, 0, 0x08000000, 0}, {0x5580BAAD, 2048, 1, 0x10000000, 0},
    {0x5510BAAD, 2048, 1, 0x10000000, 0}, {0x004000EC, 2048, 0, 0x10000000, 0},
    {0x005C00EC, 2048, 0, 0x10000000, 0}, {0x5551B320, 2048, 1, 0x40000000, 0},
    {0x55D1B32C, 2048, 1, 0x40000000, 0}, {0x5591B398, 2048, 1, 0x40000000, 1},
    {0x5501B3EC, 2048, 1, 0x40000000, 1}, {0x6600B3EC, 4096, 1, 0x40000000, 1},
    {0x6600B398, 4096, 1, 0x40000000, 1},
};

SimNandChipInfo g_chips[SIM_NAND_CHIP_RECORDS];
bool g_chips_ready;

// Fills the table once, deriving the rest from page and device size. A 2048-byte page gives 64
// spare bytes and 131072-byte blocks, so a 0x10000000-byte device has 2048 blocks.
void make_chips() {
  if (g_chips_ready) return;
  for (uint32_t i = 0; i < SIM_NAND_CHIP_RECORDS; i++) {
    const ChipRow& r = kRows[i];
    SimNandChipInfo& c = g_chips[i];
    c.record = i + 1;
    c.id = r.id;
    c.page_size = r.page;
    c.spare_size = r.page / 32;
    c.block_size = r.page * SIM_NAND_PAGES_PER_BLOCK;
    c.wide_bus = r.wide;
    c.blocks = r.device_bytes / c.block_size;
    c.two_page_mark = r.two_page;
  }
  g_chips_ready = true;
}

uint8_t* g_private;
uint64_t g_private_size;
const SimNandFaultPlan* g_plan_override;
SimNandOpHook g_hook;
void* g_hook_ctx;
SimNandChip* g_current;

SimNandBackingHeader* header_of(uint8_t* base) { return reinterpret_cast<SimNandBackingHeader*>(base); }

// Writes just the header and the factory marks. The array must arrive zero-filled, because stored
// zeros are what reads as erased.
void format_backing(uint8_t* base, uint32_t record, uint32_t blocks, const std::vector<uint32_t>& bad) {
  const SimNandChipInfo* c = sim_nand_chip(record);
  SimNandBackingHeader* h = header_of(base);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, "SIMNAND1", 8);
  h->record = record;
  h->blocks = blocks;
  h->raw_page = c->page_size + c->spare_size;
  uint8_t* array = base + SIM_NAND_HEADER_SIZE;
  const uint64_t block_bytes = uint64_t(h->raw_page) * SIM_NAND_PAGES_PER_BLOCK;
  for (uint32_t b : bad) {
    if (b >= blocks) sim_fail("nand: factory bad block %u outside %u blocks", b, blocks);
    h->factory_bad[b] = 1;
    // The maker's mark: the first spare byte (and word, on a 16-bit bus) of
    // the marked pages is 0; stored inverted.
    for (uint32_t p = 0; p < (c->two_page_mark ? 2u : 1u); p++) {
      uint8_t* page = array + b * block_bytes + uint64_t(p) * h->raw_page;
      page[c->page_size] = 0xFF;
      page[c->page_size + 1] = 0xFF;
    }
  }
}

// Turns 0 into the full device and stops the run on an unknown record or too many blocks. Callers
// can then use sim_nand_chip's result without a null test.
uint32_t resolve_blocks(uint32_t record, uint32_t blocks) {
  const SimNandChipInfo* c = sim_nand_chip(record);
  if (!c) sim_fail("nand: no chip record %u", record);
  if (blocks == 0) blocks = c->blocks;
  if (blocks > c->blocks || blocks > SIM_NAND_MAX_BLOCKS) sim_fail("nand: %u blocks exceed the chip", blocks);
  return blocks;
}

// The store keeps bytes inverted.
void invert(uint8_t* out, const uint8_t* in, uint32_t n) {
  // Works eight bytes at a time, through memcpy so that neither buffer needs alignment; the second
  // loop handles a remainder.
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v = ~v;
    std::memcpy(out + i, &v, 8);
  }
  for (; i < n; i++) out[i] = static_cast<uint8_t>(~in[i]);
}

// Advances the caller's state in place, so the same seed repeats the same faults. A state of zero
// would stay zero.
uint32_t xorshift(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Empty pieces are dropped, so a doubled or trailing separator adds no entry.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

uint32_t parse_u32(const std::string& s, const char* key) {
  try {
    size_t used = 0;
    // Base 0 accepts 0x for hexadecimal and a leading 0 for octal, so "010" is 8. The test on used
    // refuses trailing text such as "12x", and the throw shares the handler that catches stoull's
    // own errors.
    unsigned long long v = std::stoull(s, &used, 0);
    if (used != s.size() || v > 0xFFFFFFFFull) throw 0;
    return static_cast<uint32_t>(v);
  } catch (...) {
    sim_fail("nand: bad number '%s' in %s", s.c_str(), key);
  }
}

}  // namespace

// Builds the table on the first call. The pointer leads into static storage and stays good for the
// life of the process.
const SimNandChipInfo* sim_nand_chip(uint32_t record) {
  make_chips();
  if (record < 1 || record > SIM_NAND_CHIP_RECORDS) return nullptr;
  return &g_chips[record - 1];
}

SimNandTiming sim_nand_timing(const SimNandChipInfo& chip) {
  // Typical data-sheet figures of the two page sizes.
  if (chip.page_size == 4096) return {30000, chip.wide_bus ? 13u : 25u, 300000, 3000000};
  return {25000, chip.wide_bus ? 13u : 25u, 200000, 2000000};
}

uint64_t sim_nand_region_size(uint32_t record, uint32_t blocks) {
  blocks = resolve_blocks(record, blocks);
  const SimNandChipInfo* c = sim_nand_chip(record);
  // For record 1 at its full 2048 blocks this is the header plus 2048 * 64 * 2112 = 276824064
  // bytes.
  return SIM_NAND_HEADER_SIZE + uint64_t(blocks) * SIM_NAND_PAGES_PER_BLOCK * (c->page_size + c->spare_size);
}

bool sim_nand_create_board(const std::string& path, uint32_t record, uint32_t blocks,
                           const std::vector<uint32_t>& factory_bad,
                           const std::vector<std::pair<std::string, uint64_t>>& other_regions) {
  // Resolved here because format_backing stores the count as given and needs the real number, not
  // 0.
  blocks = resolve_blocks(record, blocks);
  std::vector<std::pair<std::string, uint64_t>> regions = other_regions;
  regions.insert(regions.begin(), {"nand", sim_nand_region_size(record, blocks)});
  if (!SimBoardFile::create(path, regions)) return false;
  SimBoardFile board;
  if (!board.open(path)) return false;
  uint8_t* r = board.region("nand");
  if (!r) return false;
  format_backing(r, record, blocks, factory_bad);
  return true;
}

std::string sim_nand_check_region(const uint8_t* region, uint64_t size) {
  // The size is tested before the magic so that the compare stays inside the region.
  if (region == nullptr || size < SIM_NAND_HEADER_SIZE || std::memcmp(region, "SIMNAND1", 8) != 0)
    return "no NAND backing";
  SimNandBackingHeader h;
  std::memcpy(&h, region, sizeof h);
  const SimNandChipInfo* c = sim_nand_chip(h.record);
  // Record and block count are tested before sim_nand_region_size is called, since that would stop
  // the run on a bad one instead of letting this function return a message.
  if (c == nullptr) return "NAND chip record " + std::to_string(h.record) + " is unknown";
  if (h.blocks == 0 || h.blocks > c->blocks || h.blocks > SIM_NAND_MAX_BLOCKS)
    return "NAND of " + std::to_string(h.blocks) + " blocks, the chip has " + std::to_string(c->blocks);
  if (h.raw_page != c->page_size + c->spare_size) return "NAND page of " + std::to_string(h.raw_page) + " bytes";
  if (size < sim_nand_region_size(h.record, h.blocks)) return "the NAND array is cut short";
  return "";
}

void sim_nand_attach_private(uint32_t record, uint32_t blocks, const std::vector<uint32_t>& factory_bad) {
  sim_nand_detach_private();
  blocks = resolve_blocks(record, blocks);
  g_private_size = sim_nand_region_size(record, blocks);
  // Anonymous memory starts as zeros, which is an erased chip. Pages take up memory when first
  // touched, so a large array costs little until it is programmed.
  void* p = mmap(nullptr, g_private_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) sim_fail("nand: cannot map %llu bytes", static_cast<unsigned long long>(g_private_size));
  g_private = static_cast<uint8_t*>(p);
  format_backing(g_private, record, blocks, factory_bad);
}

// Can be called with nothing attached. Views made earlier still hold the old address and must not
// be used afterwards.
void sim_nand_detach_private() {
  if (g_private) munmap(g_private, g_private_size);
  g_private = nullptr;
  g_private_size = 0;
}

uint8_t* sim_nand_private_base() { return g_private; }

// ---- view ----

SimNandFlash SimNandFlash::private_backing() {
  // With no backing attached the view has a null base_. Check valid() first, as the accessors read
  // through that pointer.
  SimNandFlash f;
  f.base_ = g_private;
  return f;
}

SimNandFlash SimNandFlash::of_region(uint8_t* region, uint64_t size) {
  SimNandFlash f;
  // Looks at the size and the magic; sim_nand_check_region also tests the record, block count and
  // page size.
  if (region && size >= SIM_NAND_HEADER_SIZE && std::memcmp(region, "SIMNAND1", 8) == 0) f.base_ = region;
  return f;
}

const SimNandChipInfo& SimNandFlash::chip() const { return *sim_nand_chip(header_of(base_)->record); }
uint32_t SimNandFlash::blocks() const { return header_of(base_)->blocks; }
uint32_t SimNandFlash::raw_page_size() const { return header_of(base_)->raw_page; }

void SimNandFlash::read_raw(uint32_t page, uint8_t* out) const {
  const uint32_t rp = raw_page_size();
  if (page >= blocks() * SIM_NAND_PAGES_PER_BLOCK) sim_fail("nand view: page %u outside the chip", page);
  const uint8_t* p = base_ + SIM_NAND_HEADER_SIZE + uint64_t(page) * rp;
  for (uint32_t i = 0; i < rp; i++) out[i] = static_cast<uint8_t>(~p[i]);
}

// Collects the data part of each 528-byte slot into one run. Layout 0 takes 516 bytes per slot,
// layout 1 takes 512 and other values take all 528.
void SimNandFlash::read_data(uint32_t page, uint32_t layout, uint8_t* out, uint32_t length) const {
  std::vector<uint8_t> raw(raw_page_size());
  read_raw(page, raw.data());
  const uint32_t ps = chip().page_size;
  const uint32_t n = ps / 512;
  const uint32_t cw = layout == 0 ? 516 : layout == 1 ? 512 : 528;
  // Offset in the last slot of the first spare byte, where the bad-block mark sits. For 2048-byte
  // pages it is 2048 - 3 * 528 = 464, for 4096-byte pages 4096 - 7 * 528 = 400.
  const uint32_t bb = ps - (n - 1) * 528;
  std::vector<uint8_t> data;
  for (uint32_t k = 0; k < n; k++) {
    const uint8_t* slot = raw.data() + k * 528;
    std::vector<uint8_t> c(slot, slot + cw);
    // The byte that would have landed on the mark is kept at the end of the slot and is put back
    // here, two bytes on a 16-bit bus. Layout 255 leaves the bytes as stored.
    if (layout != 255 && k == n - 1) {
      c[bb] = slot[527];
      if (chip().wide_bus) c[bb + 1] = slot[526];
    }
    data.insert(data.end(), c.begin(), c.end());
  }
  // Four slots of 516 bytes give 2064; a longer request leaves the rest of out unwritten.
  if (length > data.size()) length = static_cast<uint32_t>(data.size());
  std::memcpy(out, data.data(), length);
}

// Covers main and spare bytes. A nonzero stored byte means at least one bit has been programmed.
bool SimNandFlash::page_erased(uint32_t page) const {
  const uint32_t rp = raw_page_size();
  const uint8_t* p = base_ + SIM_NAND_HEADER_SIZE + uint64_t(page) * rp;
  for (uint32_t i = 0; i < rp; i++)
    if (p[i]) return false;
  return true;
}

bool SimNandFlash::block_marked(uint32_t block) const {
  const uint32_t rp = raw_page_size();
  const uint32_t ps = chip().page_size;
  for (uint32_t p = 0; p < (chip().two_page_mark ? 2u : 1u); p++) {
    const uint8_t* page = base_ + SIM_NAND_HEADER_SIZE + (uint64_t(block) * SIM_NAND_PAGES_PER_BLOCK + p) * rp;
    // The whole byte must read 0 on the chip. A mark that was cut short and cleared just some of
    // its bits does not count.
    if (page[ps] == 0xFF) return true;  // stored inverted: mark byte 0
  }
  return false;
}

bool SimNandFlash::block_factory_bad(uint32_t block) const { return header_of(base_)->factory_bad[block] != 0; }
uint32_t SimNandFlash::erase_count(uint32_t block) const { return header_of(base_)->erase_count[block]; }
SimNandStats SimNandFlash::boot_stats() const { return header_of(base_)->boot; }
SimNandStats SimNandFlash::total_stats() const { return header_of(base_)->total; }

// ---- fault plan ----

const char* sim_nand_cut_name(SimNandCut cut) {
  switch (cut) {
    case SimNandCut::NONE: return "none";
    case SimNandCut::BEFORE: return "before";
    case SimNandCut::AFTER: return "after";
    case SimNandCut::TORN_PREFIX: return "torn_prefix";
    case SimNandCut::TORN_ONE_BIT: return "torn_one_bit";
    case SimNandCut::TORN_ALL_BUT_ONE: return "torn_all_but_one";
    case SimNandCut::TORN_GARBAGE: return "torn_garbage";
    case SimNandCut::TORN_ERASE: return "torn_erase";
  }
  return "?";
}

bool sim_nand_cut_parse(const std::string& name, SimNandCut* out) {
  // Starts at 1, so "none" is not accepted as a shape. TORN_ERASE has to stay the last enumerator
  // for this bound to cover the list.
  for (uint32_t i = 1; i <= static_cast<uint32_t>(SimNandCut::TORN_ERASE); i++) {
    if (name == sim_nand_cut_name(static_cast<SimNandCut>(i))) {
      *out = static_cast<SimNandCut>(i);
      return true;
    }
  }
  return false;
}

// Keys that are absent leave the plan's defaults, where -1 switches a fault off.
SimNandFaultPlan sim_nand_plan_from_config(const std::map<std::string, std::string>& values) {
  SimNandFaultPlan plan;
  auto get = [&](const char* key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  if (auto v = get("nand.cut_at")) plan.cut_at = parse_u32(*v, "nand.cut_at");
  if (auto v = get("nand.cut_shape"))
    if (!sim_nand_cut_parse(*v, &plan.cut_shape)) sim_fail("nand: unknown cut shape '%s'", v->c_str());
  if (auto v = get("nand.grown_bad")) {
    for (const std::string& e : split(*v, ',')) {
      auto f = split(e, ':');
      if (f.size() < 2 || f.size() > 3) sim_fail("nand: bad grown_bad entry '%s'", e.c_str());
      // "12:3:silent" lets three programs or erases of block 12 work and then has them do nothing.
      // Without a third field the mode is FAIL.
      SimNandGrownBad g{parse_u32(f[0], "nand.grown_bad"), parse_u32(f[1], "nand.grown_bad"), SimNandGrownBad::FAIL};
      if (f.size() == 3) {
        if (f[2] == "fail") g.mode = SimNandGrownBad::FAIL;
        else if (f[2] == "fail_program") g.mode = SimNandGrownBad::FAIL_PROGRAM;
        else if (f[2] == "fail_erase") g.mode = SimNandGrownBad::FAIL_ERASE;
        else if (f[2] == "silent") g.mode = SimNandGrownBad::SILENT;
        else if (f[2] == "dead") g.mode = SimNandGrownBad::DEAD;
        else sim_fail("nand: unknown grown_bad mode '%s'", f[2].c_str());
      }
      plan.grown_bad.push_back(g);
    }
  }
  if (auto v = get("nand.read_error")) {
    for (const std::string& e : split(*v, ',')) {
      auto f = split(e, ':');
      if (f.size() < 2 || f.size() > 3 || (f[1] != "correctable" && f[1] != "uncorrectable"))
        sim_fail("nand: bad read_error entry '%s'", e.c_str());
      // Without a count the fault hits a single read.
      plan.read_faults.push_back({parse_u32(f[0], "nand.read_error"), f[1] == "uncorrectable",
                                  f.size() == 3 ? parse_u32(f[2], "nand.read_error") : 1u});
    }
  }
  if (auto v = get("nand.unstable")) {
    for (const std::string& e : split(*v, ',')) {
      auto f = split(e, ':');
      if (f.size() != 2) sim_fail("nand: bad unstable entry '%s'", e.c_str());
      plan.unstable.push_back({parse_u32(f[0], "nand.unstable"), parse_u32(f[1], "nand.unstable")});
    }
  }
  if (auto v = get("nand.dm_hang")) plan.dm_hang_list = parse_u32(*v, "nand.dm_hang");
  if (auto v = get("nand.dm_lost")) plan.dm_lost_list = parse_u32(*v, "nand.dm_lost");
  if (auto v = get("nand.id")) plan.id_override = parse_u32(*v, "nand.id");
  if (auto v = get("nand.zero_config")) plan.zero_config = parse_u32(*v, "nand.zero_config") != 0;
  if (auto v = get("nand.seed")) plan.seed = parse_u32(*v, "nand.seed");
  return plan;
}

// Keeps the pointer, not a copy, so the plan must outlive its use.
void sim_nand_set_plan(const SimNandFaultPlan* plan) { g_plan_override = plan; }
void sim_nand_set_op_hook(SimNandOpHook hook, void* context) {
  g_hook = hook;
  g_hook_ctx = context;
}

uint32_t sim_nand_op_count() { return g_current ? g_current->op_count() : 0; }

// ---- chip ----

SimNandChip::SimNandChip(uint8_t* backing, const SimNandFaultPlan& plan)
    : hdr_(header_of(backing)), array_(backing + SIM_NAND_HEADER_SIZE), plan_(plan) {
  // The magic is checked before the record is trusted to pick a chip.
  if (std::memcmp(hdr_->magic, "SIMNAND1", 8) != 0) sim_fail("nand: backing is not formatted");
  info_ = sim_nand_chip(hdr_->record);
  if (!info_) sim_fail("nand: backing names chip record %u", hdr_->record);
  timing_ = sim_nand_timing(*info_);
  block_ops_.assign(hdr_->blocks, 0);
  // One counter array serves both lists: the read faults come first and the unstable pages follow,
  // at read_faults.size() + i. read_page relies on this layout.
  read_counts_.assign(plan_.read_faults.size() + plan_.unstable.size(), 0);
  // Clears the counters of the boot; those for the backing's whole life stay in the header and go
  // on growing.
  hdr_->boot = SimNandStats{};
}

uint32_t SimNandChip::id() const {
  return plan_.id_override >= 0 ? static_cast<uint32_t>(plan_.id_override) : info_->id;
}

// The common bounds check: callers reach pages through it, and a page past the modeled blocks
// stops the run.
uint8_t* SimNandChip::page_ptr(uint32_t page) {
  if (page >= hdr_->blocks * SIM_NAND_PAGES_PER_BLOCK)
    sim_fail("nand: page %u outside the modeled %u blocks", page, hdr_->blocks);
  return array_ + uint64_t(page) * hdr_->raw_page;
}

bool SimNandChip::page_programmed(uint32_t page) {
  const uint8_t* p = page_ptr(page);
  uint64_t any = 0;
  // Raw pages of 2112 and 4224 bytes are both multiples of eight, so the step leaves no tail
  // unread.
  for (uint32_t i = 0; i + 8 <= hdr_->raw_page; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    any |= v;
  }
  return any != 0;
}

bool SimNandChip::block_marked(uint32_t block) {
  for (uint32_t p = 0; p < (info_->two_page_mark ? 2u : 1u); p++)
    if (page_ptr(block * SIM_NAND_PAGES_PER_BLOCK + p)[info_->page_size] == 0xFF) return true;
  return false;
}

// Adds to the boot and lifetime counters together, so an event counted here is in both.
void SimNandChip::stat(uint64_t SimNandStats::*field, uint64_t n) {
  hdr_->boot.*field += n;
  hdr_->total.*field += n;
}

void SimNandChip::add_time(uint64_t ns) {
  sim_advance_ns(ns);
  stat(&SimNandStats::device_ns, ns);
  sim_check_time_limit();
}

void SimNandChip::count_transfer(uint64_t bytes, bool write) {
  stat(write ? &SimNandStats::bytes_written : &SimNandStats::bytes_read, bytes);
  // A whole 2112-byte page at 13 ns per byte takes 27456 ns.
  add_time(bytes * timing_.byte_transfer_ns);
}

void SimNandChip::count_ecc(bool corrected, bool uncorrectable) {
  if (corrected) stat(&SimNandStats::ecc_corrected);
  if (uncorrectable) stat(&SimNandStats::ecc_uncorrectable);
}

void SimNandChip::count_list() { stat(&SimNandStats::lists); }

SimNandChip::ListFate SimNandChip::next_list() {
  // Lists are numbered from 0, and each call uses up a number whatever the fate. If both settings
  // name the same list, the hang wins.
  const uint64_t n = lists_++;
  if (plan_.dm_hang_list >= 0 && n == uint64_t(plan_.dm_hang_list)) return ListFate::HANG;
  if (plan_.dm_lost_list >= 0 && n == uint64_t(plan_.dm_lost_list)) return ListFate::LOST;
  return ListFate::RUN;
}

// The first matching entry decides. The test uses the count before the current operation, so
// callers must ask before raising block_ops_: with after = 3, counts 0, 1 and 2 work and the
// fourth operation meets the fault.
const SimNandGrownBad* SimNandChip::grown(uint32_t block) {
  for (const auto& g : plan_.grown_bad)
    if (g.block == block && block_ops_[block] >= g.after) return &g;
  return nullptr;
}

SimNandCut SimNandChip::decide_cut(const SimNandOp& op) {
  SimNandCut cut = SimNandCut::NONE;
  // The test hook is asked first, and the plan's cut applies when the hook leaves the operation
  // alone.
  if (g_hook) cut = g_hook(op, g_hook_ctx);
  if (cut == SimNandCut::NONE && plan_.cut_at >= 0 && op.index == uint64_t(plan_.cut_at)) cut = plan_.cut_shape;
  // A shape of the other kind of op becomes the torn form of this one.
  if (op.kind == SimNandOpKind::ERASE &&
      (cut == SimNandCut::TORN_PREFIX || cut == SimNandCut::TORN_ONE_BIT || cut == SimNandCut::TORN_ALL_BUT_ONE ||
       cut == SimNandCut::TORN_GARBAGE))
    cut = SimNandCut::TORN_ERASE;
  if (op.kind == SimNandOpKind::PROGRAM && cut == SimNandCut::TORN_ERASE) cut = SimNandCut::TORN_PREFIX;
  return cut;
}

// Ends the boot and must not return, because callers would otherwise carry on with the operation.
// They put the array and header in their final state before calling it.
void SimNandChip::power_cut(const SimNandOp& op, SimNandCut cut) {
  char line[96];
  std::snprintf(line, sizeof line, "%u %s page %u %s", op.index, op.kind == SimNandOpKind::ERASE ? "erase" : "program",
                op.page, sim_nand_cut_name(cut));
  sim_report("nand.power_cut", line);
  sim_boot_end(SimBootEnd::POWER_CUT);
}

void SimNandChip::report_stats() {
  const SimNandStats& s = hdr_->boot;
  sim_report("nand.page_reads", std::to_string(s.page_reads));
  sim_report("nand.programs", std::to_string(s.programs));
  sim_report("nand.erases", std::to_string(s.erases));
  sim_report("nand.bytes_read", std::to_string(s.bytes_read));
  sim_report("nand.bytes_written", std::to_string(s.bytes_written));
  sim_report("nand.mark_writes", std::to_string(s.mark_writes));
  sim_report("nand.device_ns", std::to_string(s.device_ns));
  sim_report("nand.marks_over_data", std::to_string(s.marks_over_data));
  sim_report("nand.mark_retries", std::to_string(s.mark_retries));
  sim_report("nand.program_failures", std::to_string(s.program_failures));
  sim_report("nand.erase_failures", std::to_string(s.erase_failures));
  sim_report("nand.ecc_corrected", std::to_string(s.ecc_corrected));
  sim_report("nand.ecc_uncorrectable", std::to_string(s.ecc_uncorrectable));
}

// Fills out with a full raw page, main then spare, and returns false when an injected fault makes
// the read uncorrectable. Flipped bits go into out and leave the stored page as it was.
bool SimNandChip::read_page(uint32_t page, bool ecc, uint8_t* out, uint32_t* corrected, bool* injected_uncorrectable) {
  const uint8_t* p = page_ptr(page);
  invert(out, p, hdr_->raw_page);
  stat(&SimNandStats::page_reads);
  add_time(timing_.page_read_ns);
  *corrected = 0;
  *injected_uncorrectable = false;
  // Reads without ECC see no injected faults and do not use up their counts.
  if (!ecc) return true;
  for (size_t i = 0; i < plan_.read_faults.size(); i++) {
    const auto& f = plan_.read_faults[i];
    if (f.page != page || read_counts_[i] >= f.count) continue;
    read_counts_[i]++;
    if (f.uncorrectable) *injected_uncorrectable = true;
    else *corrected = 1;
  }
  for (size_t i = 0; i < plan_.unstable.size(); i++) {
    const auto& u = plan_.unstable[i];
    if (u.page != page) continue;
    // Takes the count before raising it: with good_reads = 2, reads 0 and 1 pass and read 2 is the
    // first to vary.
    const uint32_t n = read_counts_[plan_.read_faults.size() + i]++;
    if (n < u.good_reads) continue;
    // Past its good reads each read differs: three in four fail ECC, each
    // with bits of its own flipped in the first codeword's data (never the
    // bad-block byte); the others pass with a corrected bit.
    uint32_t s = (plan_.seed * 2654435761u) ^ (page * 40503u) ^ ((n + 1) * 0x9E3779B9u);
    xorshift(s);
    if (xorshift(s) % 4 == 0) {
      *corrected = 1;
      continue;
    }
    *injected_uncorrectable = true;
    for (int f = 0; f < 3; f++) {
      // The range of 4096 bits covers bytes 0 to 511 of the page.
      const uint32_t bit = xorshift(s) % (512 * 8);
      out[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return !*injected_uncorrectable;
}

// The data covers main and spare bytes. False means the chip reports a failed program; misuse by
// the caller, such as programming a page twice, stops the run instead.
bool SimNandChip::program_page(uint32_t page, const uint8_t* data, bool mark) {
  uint8_t* p = page_ptr(page);
  const uint32_t block = page / SIM_NAND_PAGES_PER_BLOCK;
  const uint32_t in_block = page % SIM_NAND_PAGES_PER_BLOCK;
  const SimNandOp op{ops_++, SimNandOpKind::PROGRAM, page, mark};
  // Taken before the array changes, since both the mark counters and the refusal below need the
  // earlier state.
  const bool programmed = page_programmed(page);
  if (mark) {
    // The bad-block mark is written on purpose over data and again over an
    // earlier mark; recorded, not refused.
    stat(&SimNandStats::mark_writes);
    if (programmed) stat(p[info_->page_size] == 0xFF ? &SimNandStats::mark_retries : &SimNandStats::marks_over_data);
  } else {
    if (block_marked(block)) sim_fail("nand: program of page %u in marked block %u", page, block);
    if (programmed) sim_fail("nand: program over the programmed page %u", page);
    // Pages may be skipped but not revisited: after page 5 the next allowed is 6, so 9 is accepted
    // and 4 is refused. An erase sets this back to 0.
    if (in_block < hdr_->next_page[block])
      sim_fail("nand: page %u programmed out of order (block %u at page %u)", page, block, hdr_->next_page[block]);
  }
  const SimNandCut cut = decide_cut(op);
  // Comes ahead of the counters and the clock, so an operation cut this way leaves no trace in the
  // statistics.
  if (cut == SimNandCut::BEFORE) power_cut(op, cut);
  stat(&SimNandStats::programs);
  add_time(timing_.program_ns);
  const SimNandGrownBad* g = grown(block);
  if (mark && g && g->mode != SimNandGrownBad::DEAD) g = nullptr;  // marks still take
  block_ops_[block]++;
  // A factory-bad block fails ordinary programs, while a mark still goes through to the array.
  if (!mark && hdr_->factory_bad[block]) {
    stat(&SimNandStats::program_failures);
    return false;
  }
  // FAIL_ERASE leaves programs working. SILENT reports success although the page and next_page
  // stay unchanged.
  if (g && g->mode != SimNandGrownBad::FAIL_ERASE) {
    if (g->mode == SimNandGrownBad::SILENT) return true;
    stat(&SimNandStats::program_failures);
    return false;
  }
  const uint32_t rp = hdr_->raw_page;
  // Stored inverted: programming clears bits of the value, sets bits here.
  uint32_t upto = rp;
  if (cut == SimNandCut::TORN_PREFIX || cut == SimNandCut::TORN_GARBAGE) upto = rp / 2;
  if (cut == SimNandCut::TORN_ONE_BIT || cut == SimNandCut::TORN_ALL_BUT_ONE) {
    // Bits that this program clears, in byte and bit order.
    int64_t first = -1, last = -1;
    for (uint32_t i = 0; i < rp; i++) {
      // Picks bits that are still 1 on the chip and 0 in the data. Data 0xF0 on an erased byte
      // gives 0x0F, so first is bit 0 and last is bit 3 of that byte.
      uint8_t clear = static_cast<uint8_t>(~data[i] & ~p[i]);
      for (int b = 0; b < 8 && clear; b++)
        if (clear & (1u << b)) {
          if (first < 0) first = int64_t(i) * 8 + b;
          last = int64_t(i) * 8 + b;
        }
    }
    if (cut == SimNandCut::TORN_ONE_BIT) {
      // With no bit to clear, first is still -1 and the page stays as it was.
      if (first >= 0) p[first / 8] |= static_cast<uint8_t>(1u << (first % 8));
    } else {
      for (uint32_t i = 0; i < rp; i++) p[i] |= static_cast<uint8_t>(~data[i]);
      // The last bit was 0 in the store before this program, so clearing it again restores its old
      // state. When just one bit was due to clear, it stays programmed.
      if (last >= 0 && last != first) p[last / 8] &= static_cast<uint8_t>(~(1u << (last % 8)));
    }
    // Stored before power_cut ends the boot, because the header is what a later boot on this
    // backing goes by.
    hdr_->next_page[block] = static_cast<uint8_t>(in_block + 1);
    power_cut(op, cut);
  }
  // The OR lets chip bits go from 1 to 0 and not back. A chip byte 0xF0 is stored as 0x0F;
  // programming 0x3F makes the store 0xCF, which reads as 0x30.
  for (uint32_t i = 0; i < upto; i++) p[i] |= static_cast<uint8_t>(~data[i]);
  // Two random draws ANDed together keep about a quarter of the bits due to clear. The operation
  // index is part of the seed, so cuts at different points leave different garbage.
  if (cut == SimNandCut::TORN_GARBAGE) {
    // A random part of the bits this program clears; never a bit the data
    // leaves at 1.
    uint32_t s = plan_.seed * 2654435761u + op.index + 1;
    for (uint32_t i = upto; i < rp; i++)
      p[i] |= static_cast<uint8_t>(~data[i] & xorshift(s) & xorshift(s));
  }
  // Moves forward only, and marks do not move it, so marking page 0 leaves the block's order as it
  // was.
  if (!mark && in_block + 1 > hdr_->next_page[block]) hdr_->next_page[block] = static_cast<uint8_t>(in_block + 1);
  if (cut != SimNandCut::NONE) power_cut(op, cut);
  return true;
}

// Returns false when the chip reports a failed erase. Erases draw from the same operation
// numbering as programs, so one cut_at value can name either.
bool SimNandChip::erase_block(uint32_t block) {
  page_ptr(block * SIM_NAND_PAGES_PER_BLOCK);  // bounds
  const SimNandOp op{ops_++, SimNandOpKind::ERASE, block * SIM_NAND_PAGES_PER_BLOCK, false};
  const SimNandCut cut = decide_cut(op);
  if (cut == SimNandCut::BEFORE) power_cut(op, cut);
  stat(&SimNandStats::erases);
  add_time(timing_.erase_ns);
  const SimNandGrownBad* g = grown(block);
  block_ops_[block]++;
  // Covers factory-bad blocks and the FAIL, FAIL_ERASE and DEAD modes. The contents stay, and a
  // planned cut still takes effect after the failure is counted.
  if (hdr_->factory_bad[block] || (g && g->mode != SimNandGrownBad::FAIL_PROGRAM && g->mode != SimNandGrownBad::SILENT)) {
    stat(&SimNandStats::erase_failures);
    if (cut != SimNandCut::NONE) power_cut(op, cut);
    return false;
  }
  // Reports success but keeps the data, next_page and the erase count.
  if (g && g->mode == SimNandGrownBad::SILENT) {
    if (cut != SimNandCut::NONE) power_cut(op, cut);
    return true;
  }
  const uint64_t block_bytes = uint64_t(hdr_->raw_page) * SIM_NAND_PAGES_PER_BLOCK;
  uint8_t* b = array_ + uint64_t(block) * block_bytes;
  if (cut == SimNandCut::TORN_ERASE) {
    // Partly erased: the first half of the pages, then half of one more page.
    const uint64_t half = block_bytes / 2;
    // With 2112-byte raw pages this clears pages 0 to 31 and the first 1056 bytes of page 32. The
    // rest of page 32 and pages 33 to 63 keep their data.
    std::memset(b, 0, half + hdr_->raw_page / 2);
    hdr_->next_page[block] = 0;
    hdr_->erase_count[block]++;
    power_cut(op, cut);
  }
  // Stored zeros read as 0xFF. This wipes the spare bytes too, so a mark on a block that still
  // erases is lost.
  std::memset(b, 0, block_bytes);
  hdr_->next_page[block] = 0;
  hdr_->erase_count[block]++;
  if (cut != SimNandCut::NONE) power_cut(op, cut);
  return true;
}

SimNandChip* sim_nand_current_chip() { return g_current; }
void sim_nand_set_current_chip(SimNandChip* chip) { g_current = chip; }
const SimNandFaultPlan* sim_nand_plan_override() { return g_plan_override; }
