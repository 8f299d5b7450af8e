// Simulated NAND chip behind the controller and data-mover models.
//
// The chip's main and spare bytes live in a backing store: the "nand" region
// of the board file (survives each boot's process), or a private in-process
// array for tests (copied on fork, so a sweep can fork at a cut point and
// recover in the child without touching the parent's flash). Bytes are kept
// inverted, so a fresh zero-filled backing reads as an erased chip.
#pragma once
#include <cstdint>
#include <string>
#include <map>
#include <utility>
#include <vector>

// Geometry and identity of a chip of the supported table, as the model knows it.
struct SimNandChipInfo {
  uint32_t record;       // 1..17
  uint32_t id;           // ID word the controller reports
  uint32_t page_size;    // main bytes per page
  uint32_t spare_size;   // spare bytes per page
  uint32_t block_size;   // main bytes per block
  uint32_t wide_bus;     // 1: 16-bit bus
  uint32_t blocks;       // blocks of the whole device
  uint32_t two_page_mark;
};

constexpr uint32_t SIM_NAND_CHIP_RECORDS = 17;
constexpr uint32_t SIM_NAND_PAGES_PER_BLOCK = 64;
// Record 1..17; nullptr otherwise.
const SimNandChipInfo* sim_nand_chip(uint32_t record);

// Operation times of a chip (ns).
struct SimNandTiming {
  uint64_t page_read_ns;      // array to page register
  uint64_t byte_transfer_ns;  // per byte over the bus
  uint64_t program_ns;        // page program
  uint64_t erase_ns;          // block erase
};
SimNandTiming sim_nand_timing(const SimNandChipInfo& chip);

// Counters of one boot (reset when the model is installed) and of the
// backing's whole life.
struct SimNandStats {
  uint64_t page_reads;        // array reads (one per page command)
  uint64_t programs;          // page programs, mark writes included
  uint64_t erases;
  uint64_t bytes_read;        // over the bus
  uint64_t bytes_written;
  uint64_t mark_writes;       // raw all-zero writes (bad-block marks)
  uint64_t marks_over_data;   // marks written over a programmed page
  uint64_t mark_retries;      // marks written over an existing mark
  uint64_t program_failures;
  uint64_t erase_failures;
  uint64_t ecc_corrected;
  uint64_t ecc_uncorrectable;
  uint64_t lists;             // data-mover lists run
  uint64_t device_ns;         // modeled device time
};

// Makes a fresh board file whose "nand" region holds an erased chip of
// `record` with `blocks` blocks (0: the whole device), factory bad blocks
// carrying their marks, plus `other_regions`.
bool sim_nand_create_board(const std::string& path, uint32_t record, uint32_t blocks,
                           const std::vector<uint32_t>& factory_bad = {},
                           const std::vector<std::pair<std::string, uint64_t>>& other_regions = {});
// Bytes the "nand" region needs for such a chip.
uint64_t sim_nand_region_size(uint32_t record, uint32_t blocks);

// "" when `region` of `size` bytes holds a backing a boot can run on (a
// known chip record, no more blocks than the chip has, every page inside
// the region); else what is wrong with it.
std::string sim_nand_check_region(const uint8_t* region, uint64_t size);

// In-process backing for tests without a board file; replaces any earlier one.
void sim_nand_attach_private(uint32_t record, uint32_t blocks, const std::vector<uint32_t>& factory_bad = {});
void sim_nand_detach_private();

// View of a backing (board region or private array) for tests, tools and the
// harness: contents, marks and counters.
class SimNandFlash {
 public:
  // The private backing, or the "nand" region of an open board file.
  static SimNandFlash private_backing();
  static SimNandFlash of_region(uint8_t* region, uint64_t size);
  bool valid() const { return base_ != nullptr; }

  const SimNandChipInfo& chip() const;
  uint32_t blocks() const;
  uint32_t raw_page_size() const;  // main + spare
  // Raw page bytes (main then spare), decoded from the inverted store.
  void read_raw(uint32_t page, uint8_t* out) const;
  // Main data of a page as an ECC layout moved it (codewords of 516 or 512
  // bytes, bad-block byte swapped back); 2048-byte pages only in layout 1.
  void read_data(uint32_t page, uint32_t layout, uint8_t* out, uint32_t length) const;
  bool page_erased(uint32_t page) const;
  bool block_marked(uint32_t block) const;  // mark byte 0 in page 0 (or 1 for two-page chips)
  bool block_factory_bad(uint32_t block) const;
  // Erase counts per block over the backing's life.
  uint32_t erase_count(uint32_t block) const;
  SimNandStats boot_stats() const;
  SimNandStats total_stats() const;

  uint8_t* base_ = nullptr;
};

// Fault plan: named switches, each deterministic from an op index. "Ops" are
// the programs and erases of one boot, counted from 0 (mark writes too).
enum class SimNandCut : uint32_t {
  NONE = 0,
  BEFORE,           // power lost before the op: nothing changes
  AFTER,            // the op completes, then power is lost
  TORN_PREFIX,      // program: the first half of the page's bytes programmed
  TORN_ONE_BIT,     // program: only the first bit that should clear cleared
  TORN_ALL_BUT_ONE, // program: all bits cleared but the last one
  TORN_GARBAGE,     // program: first half right, the rest a random part of the bits it clears
  TORN_ERASE,       // erase: the first half of the pages erased, one page half set
};
const char* sim_nand_cut_name(SimNandCut cut);
bool sim_nand_cut_parse(const std::string& name, SimNandCut* out);

enum class SimNandOpKind : uint32_t { PROGRAM = 1, ERASE = 2 };
struct SimNandOp {
  uint32_t index;  // op index in this boot
  SimNandOpKind kind;
  uint32_t page;   // first page of the block for an erase
  bool mark;       // a raw all-zero program (bad-block mark)
};

struct SimNandGrownBad {
  uint32_t block;
  uint32_t after;     // programs and erases of the block that still work
  // FAIL: programs and erases fail; DEAD: marks fail too; SILENT: they
  // report success and change nothing.
  enum Mode : uint32_t { FAIL = 0, FAIL_PROGRAM, FAIL_ERASE, SILENT, DEAD } mode;
};
struct SimNandReadFault {
  uint32_t page;
  bool uncorrectable;
  uint32_t count;     // reads affected
};
// Every torn shape is physical: a cut program clears only bits the whole
// program would clear, a cut erase only sets bits, so no cut makes a good
// block look bad (a cut mark write is a mark in part).

struct SimNandUnstable {
  uint32_t page;
  uint32_t good_reads;  // reads that still pass; after them each read
                        // differs: most fail ECC, each with other flipped
                        // data bits, some pass corrected
};

struct SimNandFaultPlan {
  int64_t cut_at = -1;
  SimNandCut cut_shape = SimNandCut::BEFORE;
  std::vector<SimNandGrownBad> grown_bad;
  std::vector<SimNandReadFault> read_faults;
  std::vector<SimNandUnstable> unstable;
  int64_t dm_hang_list = -1;  // this data-mover list never completes
  int64_t dm_lost_list = -1;  // this list reports done without running
  int64_t id_override = -1;   // ID word the controller reports instead
  bool zero_config = false;   // cfg0 and cfg1 read 0 (nothing configured the controller)
  uint32_t seed = 1;          // garbage of torn shapes
};

// Parses the "nand.*" keys of a board config:
//   nand.cut_at=N nand.cut_shape=before|after|torn_prefix|torn_one_bit|
//   torn_all_but_one|torn_garbage|torn_erase
//   nand.grown_bad=BLOCK:AFTER[:fail|fail_program|fail_erase|silent|dead],...
//   nand.read_error=PAGE:correctable|uncorrectable[:COUNT],...
//   nand.unstable=PAGE:GOOD_READS,...   nand.dm_hang=LIST  nand.dm_lost=LIST
//   nand.id=WORD  nand.zero_config=1  nand.seed=N
// A malformed value stops the run (sim_fail).
SimNandFaultPlan sim_nand_plan_from_config(const std::map<std::string, std::string>& values);

// In-process hooks for tests (they survive boots; clear them after use).
// The plan replaces the config's; the op hook is asked before every program
// and erase and may cut there (a sweep forks inside it).
void sim_nand_set_plan(const SimNandFaultPlan* plan);
using SimNandOpHook = SimNandCut (*)(const SimNandOp& op, void* context);
void sim_nand_set_op_hook(SimNandOpHook hook, void* context);

// Ops (programs and erases) of the running boot so far.
uint32_t sim_nand_op_count();
