/*
 * Simulates a power loss by hooking the port's fault callback. arm counts flash writes until
 * number `at`, records that call and ends it as `how` says, after which each call gets a write
 * error. A torn write passes in full, and finish then puts its second half back.
 */
#include "tests/engine_image/power_cuts.h"

#include <algorithm>

namespace image_test {

bool is_flash_write(const engine_test::PortCall& c) {
  return c.fn == "VN_WriteBlock" || c.fn == "VN_WriteBackupBlock";
}

void PowerCut::arm() {
  engine_test::port().fault = [this](const engine_test::PortCall& c) -> EngineError {
    // The hook runs before a write lands, so a tear can be applied at the next call at the
    // earliest.
    finish();
    if (off_) return ENGINE_ERR_PORT_WRITE;
    if (!is_flash_write(c) || writes_++ != at) return 0;
    engine_test::TestPort& p = engine_test::port();
    std::vector<uint8_t>& mem = c.fn == "VN_WriteBlock" ? p.flash : p.backup;
    write = c;
    off_ = true;
    switch (how) {
      case Cut::kNotDone:
        return ENGINE_ERR_PORT_WRITE;
      case Cut::kDone:
        return 0;
      case Cut::kTorn:
        before_.assign(mem.begin() + c.address, mem.begin() + c.address + c.size);
        torn_ = &mem;
        torn_at_ = c.address;
        return 0;
      case Cut::kErased:
        std::fill(mem.begin() + c.address, mem.begin() + c.address + c.size, 0xFF);
        return ENGINE_ERR_PORT_WRITE;
    }
    return 0;
  };
}

void PowerCut::finish() {
  if (!torn_) return;
  const size_t half = before_.size() / 2;
  std::copy(before_.begin() + half, before_.end(), torn_->begin() + torn_at_ + half);
  torn_ = nullptr;
}

}  // namespace image_test
