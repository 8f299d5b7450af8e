#include "sim/gpio/gpio_model.h"

#include <memory>

#include "sim/core/sim_bus.h"
#include "sim/core/sim_models.h"

namespace {
constexpr uint32_t kBlockA = 0xABC00000, kBlockASize = 0x300;
constexpr uint32_t kBlockB = 0xABD00400, kBlockBSize = 0x80;
}  // namespace

uint32_t GpioModel::read(uint32_t offset, unsigned) { return reg(base_ + offset); }
void GpioModel::write(uint32_t offset, uint32_t value, unsigned) { regs_[base_ + offset] = value; }
uint32_t GpioModel::reg(uint32_t addr) const {
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0 : it->second;
}

uint32_t sim_gpio_reg(uint32_t addr) {
  auto* m = sim_bus_find<GpioModel>(addr);
  return m ? m->reg(addr) : 0;
}

bool sim_gpio_panel_reset_high() { return (sim_gpio_reg(0xABC00214) & (1u << 4)) != 0; }

SIM_MODEL(gpio) {
  sim_bus_map(kBlockA, kBlockASize, std::make_unique<GpioModel>(kBlockA), "gpio");
  sim_bus_map(kBlockB, kBlockBSize, std::make_unique<GpioModel>(kBlockB), "gpio bank 1");
}
