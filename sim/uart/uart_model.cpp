// Debug UART ports 0 to 2. Registers keep what is written; the status
// register answers the transmitter ready (config uart.tx_ready=0: never
// ready). Bytes sent on port 2 are the console log of the boot.
#include <array>
#include <memory>
#include <string>

#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_models.h"

namespace {

// The model keeps its own register map rather than the driver's header, so
// a wrong address in either shows as a failure.
constexpr uint32_t kPortBase[] = {0xACA00000, 0xACB00000, 0xACC00000};
constexpr uint32_t kPortSpan = 0x1000;
constexpr uint32_t kConsolePort = 2;
constexpr uint32_t kStatus = 0x08;
constexpr uint32_t kTxData = 0x0C;
constexpr uint32_t kTxReady = 1u << 2;

class UartPort : public SimDevice {
 public:
  UartPort(uint32_t port, bool tx_ready) : port_(port), tx_ready_(tx_ready) {}

  uint32_t read(uint32_t offset, unsigned) override {
    if (offset == kStatus) return tx_ready_ ? kTxReady : 0;
    return offset < kRegs * 4 ? regs_[offset / 4] : 0;
  }

  void write(uint32_t offset, uint32_t value, unsigned) override {
    if (offset == kTxData) {
      const char c = static_cast<char>(value & 0xFF);
      if (port_ == kConsolePort) sim_console_append(c);
      sent_ += c;
      return;
    }
    if (offset < kRegs * 4) regs_[offset / 4] = value;
  }

 private:
  static constexpr uint32_t kRegs = 0x40 / 4;
  uint32_t port_;
  bool tx_ready_;
  std::array<uint32_t, kRegs> regs_{};
  std::string sent_;
};

}  // namespace

SIM_MODEL(uart) {
  const bool tx_ready = ctx.config->get_int("uart.tx_ready", 1) != 0;
  for (uint32_t port = 0; port < 3; port++)
    sim_bus_map(kPortBase[port], kPortSpan, std::make_unique<UartPort>(port, tx_ready),
                "uart" + std::to_string(port));
}
