// The reset register and the restart words. A write of 1 to the reset
// register ends the boot (SimBootEnd::RESET). The restart words are kept in
// the board file's header, where the harness reads them after the boot; at
// power-up they are cleared, the boot chain having consumed the last ones.
#include <memory>

#include "board/platform/memory_map.h"
#include "sim/core/sim_board_file.h"
#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_models.h"

namespace {

class ResetRegister : public SimDevice {
 public:
  uint32_t read(uint32_t, unsigned) override { return 0; }
  void write(uint32_t, uint32_t value, unsigned) override {
    if (value == 1) sim_boot_end(SimBootEnd::RESET);
  }
};

class RestartWords : public SimDevice {
 public:
  explicit RestartWords(SimBoardFile* board) : board_(board) {
    if (SimBoardHeader* h = header()) {
      h->restart_written = 0;
      h->restart_magic = 0;
      h->restart_reason = 0;
    }
  }

  uint32_t read(uint32_t offset, unsigned) override { return words_[offset / 4]; }

  void write(uint32_t offset, uint32_t value, unsigned) override {
    words_[offset / 4] = value;
    if (SimBoardHeader* h = header()) {
      if (offset / 4 == 0) h->restart_magic = value;
      else h->restart_reason = value;
      h->restart_written = 1;
    }
  }

 private:
  SimBoardHeader* header() { return board_ ? board_->header() : nullptr; }
  SimBoardFile* board_;
  uint32_t words_[2] = {0, 0};
};

}  // namespace

SIM_MODEL(reset) {
  sim_bus_map(RESET_REGISTER, 4, std::make_unique<ResetRegister>(), "reset register");
  sim_bus_map(RESTART_MAGIC_ADDR, 8, std::make_unique<RestartWords>(ctx.board), "restart words");
}
