// Power cuts for engine runs over the test port: the cut falls at one
// flash write (target or backup), which ends not done, done, torn (first
// half new, second half as before) or erased; every later port call fails.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tests/engine_support/test_port.h"

namespace image_test {

enum class Cut { kNotDone, kDone, kTorn, kErased };
constexpr Cut kCuts[] = {Cut::kNotDone, Cut::kDone, Cut::kTorn, Cut::kErased};

bool is_flash_write(const engine_test::PortCall& c);

struct PowerCut {
  PowerCut(size_t at_write, Cut cut_how) : at(at_write), how(cut_how) {}
  size_t at;  // index of the write among the run's writes
  Cut how;

  // Filled by the run: the write the cut fell on (fn empty when the run
  // made fewer writes).
  engine_test::PortCall write{};

  // Installs the cut as the port's fault; call right before the engine runs.
  void arm();
  // Gives a torn write its second half of old bytes; call once the run is
  // over (a tear of the last write shows only then).
  void finish();

 private:
  size_t writes_ = 0;
  bool off_ = false;
  std::vector<uint8_t>* torn_ = nullptr;
  uint32_t torn_at_ = 0;
  std::vector<uint8_t> before_;
};

}  // namespace image_test
