// The chipset's clock block: settings are stored and read back; the
// simulated devices run whatever they are given.
#include <cstdint>
#include <map>
#include <memory>

#include "sim/core/sim_bus.h"
#include "sim/core/sim_device.h"
#include "sim/core/sim_models.h"

namespace {

class ClockBlock : public SimDevice {
 public:
  uint32_t read(uint32_t offset, unsigned) override { return regs_[offset]; }
  void write(uint32_t offset, uint32_t value, unsigned) override { regs_[offset] = value; }

 private:
  std::map<uint32_t, uint32_t> regs_;
};

}  // namespace

SIM_MODEL(clock_block) { sim_bus_map(0xAB800000, 0x1000, std::make_unique<ClockBlock>(), "clock block"); }
