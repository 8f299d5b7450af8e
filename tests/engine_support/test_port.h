// The engine's test port (host only): the VN_ port functions over a delta
// and a flash partition in memory, with range checks, a record of every
// call with the CRC-32 of the bytes it moved, and engine RAM in a bus
// region that is poisoned before each run.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine_error.h"

namespace engine_test {

// How VN_ReadImage sees the partition during a run.
enum class ReadModel {
  kSeesWrites,  // reads see earlier block writes
  kSnapshot,    // reads see the partition as it was when the run began (the agent's RAM copy)
};

const char* read_model_name(ReadModel model);

struct PortCall {
  std::string fn;      // "VN_GetDelta", "VN_WriteBlock", ...
  uint32_t address;    // offset or address (0 where the function has none)
  uint32_t size;       // bytes moved
  uint32_t crc;        // CRC-32 of the bytes moved (0 when none moved)
  EngineError result;
};

constexpr uint32_t kPoisonWord = 0xDEADBEEF;

struct TestPort {
  std::vector<uint8_t> delta;
  std::vector<uint8_t> flash;        // the target partition, block_size multiple
  std::vector<uint8_t> snapshot;     // kSnapshot: the partition at begin_run
  std::vector<uint8_t> backup;       // backup_count blocks
  uint32_t block_size = 0x1000;
  uint32_t backup_count = 2;
  ReadModel model = ReadModel::kSeesWrites;

  std::vector<PortCall> calls;
  std::vector<std::string> traces;   // VN_Trace lines, formatted
  std::vector<uint32_t> progress;    // VN_Progress values
  // Fails the call when it answers non-zero (called after the range checks).
  std::function<EngineError(const PortCall&)> fault;
  // Answers VN_LocateComponent (the agent calls dp_locate_component back);
  // unset: ENGINE_ERR_NO_COMPONENT.
  std::function<EngineError(uint32_t index, uint32_t* out_offset, const uint32_t* id_list, uint32_t id_count,
                            uint8_t kind)>
      locate;

  // Engine RAM: engine addresses inside the simulator's main RAM window.
  uint32_t ram_start = 0;
  uint32_t ram_size = 0;

  // Count of calls to one function.
  size_t count(const std::string& fn) const;
  // Lines of the trace containing `text`.
  size_t traced(const std::string& text) const;
  std::string trace_text() const;
};

// The one port the VN_ functions serve.
TestPort& port();

// Resets the port (calls, traces, progress, fault) and maps `ram_size`
// bytes of engine RAM, poisoned with kPoisonWord. The delta, flash and
// backup contents are kept.
void reset_port(uint32_t ram_size = 0x800000);
// Takes the snapshot for kSnapshot and clears the call record; call right
// before the engine entry.
void begin_run();
// Refills the engine RAM with the poison pattern.
void poison_engine_ram();

// printf-style formatting of a VN_Trace call (every argument a 32-bit word
// but %s); exposed for the port's own tests.
std::string format_trace(const char* format, va_list args);

}  // namespace engine_test
