/*
 * Implements the port functions the engine calls on top of plain vectors, so a test can inject
 * failures and see every transfer. The state sits in one global: a test fills the contents, calls
 * begin_run, runs engine code, then reads the records. Reads and writes check their arguments, let
 * the fault hook replace a success, and log the call with its final result. Image reads come from
 * live flash or from the snapshot, depending on the read model.
 */
#include "tests/engine_support/test_port.h"

#include <stdarg.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "board/platform/memory_map.h"
#include "engine/installer/port_interface.h"
#include "sim/core/sim_memory.h"

namespace engine_test {

namespace {

TestPort g_port;
bool g_memory_mapped = false;

uint32_t crc_of(const uint8_t* p, uint32_t n) {
  return n ? static_cast<uint32_t>(crc32(0L, p, n)) : 0;
}

// The sum is taken in 64 bits, so offset 0xFFFFFFF0 with size 0x20 gives 0x100000010 and is
// refused instead of wrapping to 0x10.
bool in_range(uint64_t offset, uint64_t size, size_t limit) { return offset + size <= limit; }

// Common end of a call. The fault hook sees only calls that would have succeeded, so an argument
// error is never masked. Reads have already filled the caller's buffer by then, even when the hook
// turns them into failures.
EngineError finish(PortCall call) {
  if (call.result == ENGINE_OK && g_port.fault) call.result = g_port.fault(call);
  g_port.calls.push_back(call);
  return call.result;
}

// Under kSnapshot, blocks written since begin_run stay invisible to image reads.
std::vector<uint8_t>& image_source() {
  return g_port.model == ReadModel::kSnapshot ? g_port.snapshot : g_port.flash;
}

}  // namespace

const char* read_model_name(ReadModel model) {
  return model == ReadModel::kSnapshot ? "Snapshot" : "SeesWrites";
}

// Matches the whole name, so "VN_ReadImage" does not count a longer name that begins with it.
size_t TestPort::count(const std::string& fn) const {
  size_t n = 0;
  for (const PortCall& c : calls) n += c.fn == fn;
  return n;
}

// Counts the trace lines that contain the text; a line with two matches counts once.
size_t TestPort::traced(const std::string& text) const {
  size_t n = 0;
  for (const std::string& t : traces) n += t.find(text) != std::string::npos;
  return n;
}

std::string TestPort::trace_text() const {
  std::string all;
  for (const std::string& t : traces) all += t;
  return all;
}

TestPort& port() { return g_port; }

// Fills the RAM with a known word, so code that relies on memory being zero or left from an
// earlier run gets a recognisable value. It writes through the raw address, so the simulated
// memory must be mapped first.
void poison_engine_ram() {
  uint32_t* words = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(g_port.ram_start));
  for (uint32_t i = 0; i < g_port.ram_size / 4; ++i) words[i] = kPoisonWord;
}

// Maps the simulated memory on the first call only. Flash, delta, backup, block size and read
// model are not touched and carry over from the previous test unless set again.
void reset_port(uint32_t ram_size) {
  if (!g_memory_mapped) {
    sim_memory_init();
    g_memory_mapped = true;
  }
  g_port.calls.clear();
  g_port.traces.clear();
  g_port.progress.clear();
  g_port.fault = nullptr;
  g_port.locate = nullptr;
  // An unaligned base shows any reliance on the arena starting aligned.
  g_port.ram_start = BUMP_MAIN_START + 0x1000;
  g_port.ram_size = ram_size;
  poison_engine_ram();
}

// Starts a run on the current contents. Call it after flash is filled, or the snapshot holds older
// bytes. The fault and locate hooks stay in place.
void begin_run() {
  g_port.snapshot = g_port.flash;
  g_port.calls.clear();
  g_port.traces.clear();
  g_port.progress.clear();
  poison_engine_ram();
}

// Expands the small set of conversions handled here. Integer arguments are fetched as 32 bits, so
// any l is skipped rather than passed on to snprintf; for example, %08lx is formatted as %08x.
std::string format_trace(const char* f, va_list ap) {
  std::string out;
  for (; *f; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    const char* start = f++;
    std::string conv_text = "%";
    while (*f == '0' || (*f >= '1' && *f <= '9')) conv_text += *f++;
    while (*f == 'l') ++f;
    char conv = *f;
    char buf[64];
    switch (conv) {
      case 'd':
        std::snprintf(buf, sizeof buf, (conv_text + "d").c_str(), static_cast<int32_t>(va_arg(ap, uint32_t)));
        out += buf;
        break;
      case 'u':
      case 'x':
      case 'X':
        std::snprintf(buf, sizeof buf, (conv_text + conv).c_str(), va_arg(ap, uint32_t));
        out += buf;
        break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        out += s ? s : "(null)";
        break;
      }
      default:
        // Not a conversion: keep the text as written.
        out.append(start, f - start + (conv ? 1 : 0));
        // The format ended inside a conversion. Stepping back lets the loop's increment land on
        // the terminator instead of running past it.
        if (!conv) --f;
        break;
    }
  }
  return out;
}

}  // namespace engine_test

using engine_test::g_port;
using engine_test::PortCall;

EngineError VN_GetDelta(void*, uint8_t* buffer, uint32_t offset, uint32_t size) {
  PortCall c{"VN_GetDelta", offset, size, 0, ENGINE_OK};
  if (!buffer || !engine_test::in_range(offset, size, g_port.delta.size())) {
    c.result = ENGINE_ERR_PORT_BAD_ARGUMENT;
  } else {
    std::memcpy(buffer, g_port.delta.data() + offset, size);
    c.crc = engine_test::crc_of(buffer, size);
  }
  return engine_test::finish(c);
}

EngineError VN_ReadImage(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  PortCall c{"VN_ReadImage", address, size, 0, ENGINE_OK};
  std::vector<uint8_t>& src = engine_test::image_source();
  if (!buffer || !engine_test::in_range(address, size, src.size())) {
    c.result = ENGINE_ERR_PORT_BAD_ARGUMENT;
  } else {
    std::memcpy(buffer, src.data() + address, size);
    c.crc = engine_test::crc_of(buffer, size);
  }
  return engine_test::finish(c);
}

EngineError VN_WriteBlock(void*, uint32_t address, const uint8_t* buffer) {
  PortCall c{"VN_WriteBlock", address, g_port.block_size, 0, ENGINE_OK};
  if (!buffer || address % g_port.block_size || !engine_test::in_range(address, g_port.block_size, g_port.flash.size())) {
    c.result = ENGINE_ERR_PORT_BAD_ARGUMENT;
  } else {
    c.crc = engine_test::crc_of(buffer, g_port.block_size);
    c.result = ENGINE_OK;
    // The hook is asked before the copy, unlike in finish, so an injected failure leaves flash as
    // it was. Logging here and returning keeps finish from asking the hook a second time.
    if (g_port.fault) c.result = g_port.fault(c);
    if (c.result == ENGINE_OK) std::memcpy(g_port.flash.data() + address, buffer, g_port.block_size);
    g_port.calls.push_back(c);
    return c.result;
  }
  return engine_test::finish(c);
}

EngineError VN_ReadBackupBlock(void*, uint8_t* buffer, uint32_t address, uint32_t size) {
  PortCall c{"VN_ReadBackupBlock", address, size, 0, ENGINE_OK};
  // Fits the area to backup_count blocks: existing bytes stay, new ones read as 0xFF, and anything
  // beyond is cut off.
  g_port.backup.resize(static_cast<size_t>(g_port.backup_count) * g_port.block_size, 0xFF);
  // As the agent's port: address / B names the buffer, address % B the
  // offset inside it; a read may not run past its buffer.
  const uint32_t inside = address % g_port.block_size;
  // With blocks of 0x1000, a read of 0x10 bytes at 0x1FF8 has only 8 bytes left in its block and
  // is refused, even if the next block exists.
  if (!buffer || size > g_port.block_size - inside || !engine_test::in_range(address, size, g_port.backup.size())) {
    c.result = ENGINE_ERR_PORT_BACKUP_READ;
  } else {
    std::memcpy(buffer, g_port.backup.data() + address, size);
    c.crc = engine_test::crc_of(buffer, size);
  }
  return engine_test::finish(c);
}

EngineError VN_WriteBackupBlock(void*, uint32_t address, const uint8_t* buffer) {
  PortCall c{"VN_WriteBackupBlock", address, g_port.block_size, 0, ENGINE_OK};
  g_port.backup.resize(static_cast<size_t>(g_port.backup_count) * g_port.block_size, 0xFF);
  if (!buffer || address % g_port.block_size ||
      !engine_test::in_range(address, g_port.block_size, g_port.backup.size())) {
    c.result = ENGINE_ERR_PORT_BAD_ARGUMENT;
  } else {
    c.crc = engine_test::crc_of(buffer, g_port.block_size);
    if (g_port.fault) c.result = g_port.fault(c);
    if (c.result == ENGINE_OK) std::memcpy(g_port.backup.data() + address, buffer, g_port.block_size);
    g_port.calls.push_back(c);
    return c.result;
  }
  return engine_test::finish(c);
}

EngineError VN_Progress(void*, uint32_t percent) {
  g_port.progress.push_back(percent);
  g_port.calls.push_back(PortCall{"VN_Progress", percent, 0, 0, ENGINE_OK});
  return ENGINE_OK;
}

// Without a locate hook no component is found and out_offset is left unwritten. The fault hook is
// not consulted; the locate hook supplies failures itself.
EngineError VN_LocateComponent(void*, uint32_t index, uint32_t* out_offset, const uint32_t* id_list,
                               uint32_t id_count, uint8_t kind) {
  EngineError err = g_port.locate ? g_port.locate(index, out_offset, id_list, id_count, kind)
                                  : ENGINE_ERR_NO_COMPONENT;
  g_port.calls.push_back(PortCall{"VN_LocateComponent", index, 0, 0, err});
  return err;
}

// Stores the expanded text in traces but adds nothing to calls, so a test can require an empty
// call list while trace lines are present.
EngineError VN_Trace(void*, const char* format, ...) {
  if (!format) return ENGINE_ERR_PORT_BAD_ARGUMENT;
  va_list ap;
  va_start(ap, format);
  g_port.traces.push_back(engine_test::format_trace(format, ap));
  va_end(ap);
  return ENGINE_OK;
}

uint32_t VN_GetBlockSize() {
  g_port.calls.push_back(PortCall{"VN_GetBlockSize", 0, 0, 0, ENGINE_OK});
  return g_port.block_size;
}

EngineError VN_ResetTimerA() {
  g_port.calls.push_back(PortCall{"VN_ResetTimerA", 0, 0, 0, ENGINE_OK});
  return ENGINE_OK;
}
