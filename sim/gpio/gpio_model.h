// GPIO registers as plain storage: the output, input, interrupt-control,
// output-enable and function registers of both GPIO blocks.
#pragma once
#include <cstdint>
#include <map>

#include "sim/core/sim_device.h"

class GpioModel : public SimDevice {
 public:
  explicit GpioModel(uint32_t base) : base_(base) {}
  uint32_t read(uint32_t offset, unsigned) override;
  void write(uint32_t offset, uint32_t value, unsigned) override;
  uint32_t reg(uint32_t addr) const;

 private:
  uint32_t base_;
  std::map<uint32_t, uint32_t> regs_;
};

// The register at addr of either block (0 when no GPIO model is mapped).
uint32_t sim_gpio_reg(uint32_t addr);
// Whether GPIO 157, the panel's reset line (bit 4 of 0xABC00214), is high.
bool sim_gpio_panel_reset_high();
