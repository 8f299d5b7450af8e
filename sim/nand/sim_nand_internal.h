// Shared between the chip and the controller model files.
#pragma once
#include <cstdint>

#include "sim/nand/sim_nand.h"

struct SimBoardContext;

constexpr uint32_t SIM_NAND_MAX_BLOCKS = 8192;
constexpr uint64_t SIM_NAND_HEADER_SIZE = 64 * 1024;

// Start of the backing: plain words (zero-filled means nothing recorded).
struct SimNandBackingHeader {
  char magic[8];  // "SIMNAND1"
  uint32_t record;
  uint32_t blocks;
  uint32_t raw_page;
  uint32_t reserved;
  SimNandStats boot;
  SimNandStats total;
  uint8_t next_page[SIM_NAND_MAX_BLOCKS];    // pages programmed in order so far
  uint8_t factory_bad[SIM_NAND_MAX_BLOCKS];
  uint32_t erase_count[SIM_NAND_MAX_BLOCKS];
};
static_assert(sizeof(SimNandBackingHeader) <= SIM_NAND_HEADER_SIZE);

// The chip as the controller sees it during one boot.
class SimNandChip {
 public:
  SimNandChip(uint8_t* backing, const SimNandFaultPlan& plan);
  const SimNandChipInfo& info() const { return *info_; }
  uint32_t id() const;
  bool zero_config() const { return plan_.zero_config; }
  uint32_t raw_page() const { return hdr_->raw_page; }
  // Loads a page into `out` (raw bytes); false when an injected or unstable
  // fault makes it uncorrectable; *corrected counts corrected bits. Read
  // faults only touch ECC reads (a raw read has nothing to correct).
  bool read_page(uint32_t page, bool ecc, uint8_t* out, uint32_t* corrected, bool* injected_uncorrectable);
  bool program_page(uint32_t page, const uint8_t* data, bool mark);
  bool erase_block(uint32_t block);
  void add_time(uint64_t ns);
  void count_transfer(uint64_t bytes, bool write);
  void count_ecc(bool corrected, bool uncorrectable);
  void count_list();
  enum class ListFate { RUN, HANG, LOST };
  ListFate next_list();  // what the plan does to the list starting now
  SimNandTiming timing() const { return timing_; }
  uint32_t op_count() const { return ops_; }
  void report_stats();

 private:
  uint8_t* page_ptr(uint32_t page);
  bool page_programmed(uint32_t page);
  bool block_marked(uint32_t block);
  SimNandCut decide_cut(const SimNandOp& op);
  [[noreturn]] void power_cut(const SimNandOp& op, SimNandCut cut);
  const SimNandGrownBad* grown(uint32_t block);
  void stat(uint64_t SimNandStats::*field, uint64_t n = 1);

  SimNandBackingHeader* hdr_;
  uint8_t* array_;
  const SimNandChipInfo* info_;
  SimNandTiming timing_;
  SimNandFaultPlan plan_;
  uint32_t ops_ = 0;
  uint64_t lists_ = 0;
  std::vector<uint32_t> block_ops_;
  std::vector<uint32_t> read_counts_;  // per fault entry
};

// The chip of the running boot (nullptr when none installed).
SimNandChip* sim_nand_current_chip();
void sim_nand_set_current_chip(SimNandChip* chip);
const SimNandFaultPlan* sim_nand_plan_override();
void sim_nand_install(SimBoardContext& ctx);
// The private backing of sim_nand_attach_private (nullptr when none).
uint8_t* sim_nand_private_base();
