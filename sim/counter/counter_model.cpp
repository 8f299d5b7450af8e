// The 32000 Hz uptime counter in virtual time. Every read moves the boot's
// clock on by a fixed step (1/25 of a tick), so a busy wait ends after a
// fixed number of reads, costs no real time and repeats exactly. Config
// counter.start: the counter's value at power-up (default 0).
#include <memory>

#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_models.h"
#include "sim/core/sim_clock.h"

namespace {

constexpr uint32_t kCounterAddr = 0xB8000108;
constexpr uint64_t kReadStepNs = 1250;

class UptimeCounter : public SimDevice {
 public:
  explicit UptimeCounter(uint32_t start) : start_(start) {}

  uint32_t read(uint32_t, unsigned) override {
    sim_advance_ns(kReadStepNs);
    sim_check_time_limit();
    // ticks = ns x 32000 / 10^9
    return start_ + static_cast<uint32_t>(sim_now_ns() * 4 / 125000);
  }
  void write(uint32_t, uint32_t, unsigned) override {}  // read-only

 private:
  uint32_t start_;
};

}  // namespace

SIM_MODEL(counter) {
  const auto start = static_cast<uint32_t>(ctx.config->get_int("counter.start", 0));
  sim_bus_map(kCounterAddr, 4, std::make_unique<UptimeCounter>(start), "uptime counter");
}
