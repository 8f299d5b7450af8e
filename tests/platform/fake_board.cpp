/*
 * Replaces the functions that the platform code calls with versions that append a line of text to
 * fake_board.events. Register writes caught by the bus device go into the same vector, so a test
 * can compare calls and writes as one sequence. Most fakes just report success; pmic_init returns
 * a result the test chooses, and the partition functions work on a real table. State lives in one
 * global, so reset it before each scenario.
 */
#include "tests/platform/fake_board.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "board/display/display.h"
#include "board/platform/memory_map.h"
#include "board/pmic/dal.h"
#include "board/pmic/pmic.h"
#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"

FakeBoard fake_board;

// Empties the events and partitions and puts the pmic_init result back to 0. Pointers from
// raw_partition_find are dangling afterwards.
void fake_board_reset() { fake_board = FakeBoard{}; }

namespace {

// fmt must hold exactly one conversion, for an unsigned value.
void record(const char* fmt, uint32_t value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  fake_board.events.emplace_back(buf);
}

class WriteRecorder : public SimDevice {
 public:
  explicit WriteRecorder(uint32_t base) : base_(base) {}
  uint32_t read(uint32_t, unsigned) override { return 0; }
  void write(uint32_t offset, uint32_t value, unsigned) override {
    char buf[64];
    // The bus passes an offset into the mapping, so the base is added back to print the full
    // address.
    std::snprintf(buf, sizeof buf, "W 0x%08X=0x%08X", base_ + offset, value);
    fake_board.events.emplace_back(buf);
    // Comes after the recording, so the reset write itself is still the last event.
    if (base_ + offset == RESET_REGISTER && value == 1) sim_boot_end(SimBootEnd::RESET);
  }

 private:
  uint32_t base_;
};

}  // namespace

void fake_board_map_reset_recorder() {
  sim_bus_map(RESET_REGISTER, 4, std::make_unique<WriteRecorder>(RESET_REGISTER), "reset recorder");
  sim_bus_map(RESTART_MAGIC_ADDR, 8, std::make_unique<WriteRecorder>(RESTART_MAGIC_ADDR), "restart recorder");
}

int32_t pmic_init() {
  fake_board.events.emplace_back("pmic_init");
  return fake_board.pmic_init_result;
}
int32_t pmic_reset_ctl_set(uint32_t on) {
  record("pmic_reset_ctl_set(%u)", on);
  return 0;
}
int32_t pmic_reset_ctl2_set(uint32_t on) {
  record("pmic_reset_ctl2_set(%u)", on);
  return 0;
}
int32_t pmic_stub_ok() {
  fake_board.events.emplace_back("pmic_stub_ok");
  return 0;
}
void pmic_reset_hook() { fake_board.events.emplace_back("pmic_reset_hook"); }
int32_t dal_env_init(uint32_t arg) {
  record("dal_env_init(%u)", arg);
  return 0;
}

void board_pre_reset_gpio() { fake_board.events.emplace_back("board_pre_reset_gpio"); }

uint32_t raw_partition_count() { return static_cast<uint32_t>(fake_board.partitions.size()); }
// The pointer leads into the vector, so a later raw_partition_add may invalidate it.
const RawPartition* raw_partition_find(const char* name) {
  for (const auto& p : fake_board.partitions)
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}
void raw_partition_add(const RawPartition* record_in) {
  fake_board.partitions.push_back(*record_in);
  fake_board.events.emplace_back(std::string("raw_partition_add(") + record_in->name + ")");
}
