// The 32000 Hz uptime counter in virtual time. Every read moves the boot's
// clock on by a fixed step (1/25 of a tick), so a busy wait ends after a
// fixed number of reads, costs no real time and repeats exactly. Config
// counter.start: the counter's value at power-up (default 0);
// counter.read_step_ns: the step of one read (default 1250). Runs that only
// care about flash (power-cut sweeps) take a whole tick (31250) per read:
// the same waits in virtual time, 25 times fewer reads.
#include <memory>

#include "sim/core/sim_boot.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_models.h"
#include "sim/core/sim_clock.h"

namespace {

constexpr uint32_t kCounterAddr = 0xB8000108;
constexpr uint64_t kDefaultReadStepNs = 1250;

class UptimeCounter : public SimDevice {
 public:
  UptimeCounter(uint32_t start, uint64_t step_ns) : start_(start), step_ns_(step_ns) {}

  uint32_t read(uint32_t, unsigned) override {
    sim_advance_ns(step_ns_);
    sim_check_time_limit();
    // ticks = ns x 32000 / 10^9
    return start_ + static_cast<uint32_t>(sim_now_ns() * 4 / 125000);
  }
  void write(uint32_t, uint32_t, unsigned) override {}  // read-only

 private:
  uint32_t start_;
  uint64_t step_ns_;
};

}  // namespace

SIM_MODEL(counter) {
  const auto start = static_cast<uint32_t>(ctx.config->get_int("counter.start", 0));
  const long long step = ctx.config->get_int("counter.read_step_ns", kDefaultReadStepNs);
  if (step < 1 || step > 31250) sim_fail("counter.read_step_ns %lld: 1 to 31250", step);
  sim_bus_map(kCounterAddr, 4, std::make_unique<UptimeCounter>(start, static_cast<uint64_t>(step)),
              "uptime counter");
}
