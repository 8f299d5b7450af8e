// A memory-mapped peripheral model on the simulated bus.
#pragma once
#include <cstdint>

class SimDevice {
 public:
  virtual ~SimDevice() = default;
  // offset is relative to the base the device was mapped at; bytes is 1, 2 or 4.
  virtual uint32_t read(uint32_t offset, unsigned bytes) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned bytes) = 0;
};
