// GPIO bank registers: the two register pages that hold every bank, as
// plain registers that read back what was written (all 0 at power-up).
#include <memory>
#include <vector>

#include "sim/core/sim_bus.h"
#include "sim/core/sim_models.h"

namespace {

constexpr uint32_t kPageBase[] = {0xABC00000, 0xABD00000};
constexpr uint32_t kPageSize = 0x1000;

class GpioPage : public SimDevice {
 public:
  uint32_t read(uint32_t offset, unsigned) override { return regs_[offset / 4]; }
  void write(uint32_t offset, uint32_t value, unsigned) override { regs_[offset / 4] = value; }

 private:
  std::vector<uint32_t> regs_ = std::vector<uint32_t>(kPageSize / 4);
};

}  // namespace

SIM_MODEL(gpio) {
  for (uint32_t base : kPageBase) sim_bus_map(base, kPageSize, std::make_unique<GpioPage>(), "gpio");
}
