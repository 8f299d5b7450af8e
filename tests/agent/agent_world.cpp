/*
 * Runs a body of firmware code over a World and collects a BootReport, either in this process or
 * in a forked child. Both runners copy the world into g_world, call fakes_reset and then run the
 * body, while the fakes change g_world and g_report. An early boot end leaves the body by longjmp
 * in process; the child instead writes its serialized report to a pipe and exits. The parent
 * rebuilds the report from that pipe, so serialize and deserialize must visit the fields in the
 * same order.
 */
#include "tests/agent/agent_world.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <csetjmp>

namespace {

World g_world;
BootReport g_report;
// Write end of the report pipe, set in the forked child; with no jump target and -1 here, end_boot
// aborts.
int g_pipe = -1;
// Non-null only while run_in_process runs its body; end_boot tries it before the pipe.
std::jmp_buf* g_jump;

void put_bytes(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
// Host byte order will do, since writer and reader are the same program on two sides of a fork.
void put_u64(std::string& out, uint64_t v) { put_bytes(out, &v, sizeof v); }
void put_str(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

struct Reader {
  const std::string& s;
  size_t pos = 0;
  uint64_t u64() {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + pos, sizeof v);
    pos += sizeof v;
    return v;
  }
  std::string str() {
    const uint64_t n = u64();
    std::string r = s.substr(pos, n);
    pos += n;
    return r;
  }
};

// A count precedes each list and a length each string, so the contents may hold zero bytes. A
// 4-byte unit takes 8 + 8 + 4 = 20 bytes: id, length, contents.
std::string serialize(const BootReport& r) {
  std::string out;
  put_u64(out, static_cast<uint64_t>(r.end));
  put_u64(out, r.units.size());
  for (const auto& [id, bytes] : r.units) {
    put_u64(out, id);
    put_str(out, std::string(bytes.begin(), bytes.end()));
  }
  put_u64(out, r.cache_erased);
  put_str(out, r.console);
  put_u64(out, r.events.size());
  for (const auto& e : r.events) put_str(out, e);
  put_u64(out, r.delay_ms);
  put_u64(out, static_cast<uint64_t>(r.persistent_ops));
  put_u64(out, r.flash.blocks.size());
  for (const auto& [b, bytes] : r.flash.blocks) {
    put_u64(out, b);
    put_str(out, std::string(bytes.begin(), bytes.end()));
  }
  for (const auto* set : {&r.flash.bad, &r.flash.fail_erase, &r.flash.fail_program}) {
    put_u64(out, set->size());
    for (uint32_t b : *set) put_u64(out, b);
  }
  put_u64(out, r.flash.partitions.size());
  for (const auto& [name, first, count] : r.flash.partitions) {
    put_str(out, name);
    put_u64(out, first);
    put_u64(out, count);
  }
  return out;
}

BootReport deserialize(const std::string& s) {
  Reader rd{s};
  BootReport r;
  r.end = static_cast<BootEnd>(rd.u64());
  const uint64_t n = rd.u64();
  for (uint64_t i = 0; i < n; ++i) {
    const auto id = static_cast<uint32_t>(rd.u64());
    const std::string b = rd.str();
    r.units[id] = std::vector<uint8_t>(b.begin(), b.end());
  }
  r.cache_erased = rd.u64() != 0;
  r.console = rd.str();
  const uint64_t ne = rd.u64();
  for (uint64_t i = 0; i < ne; ++i) r.events.push_back(rd.str());
  r.delay_ms = rd.u64();
  r.persistent_ops = static_cast<int>(rd.u64());
  const uint64_t nb = rd.u64();
  for (uint64_t i = 0; i < nb; ++i) {
    const auto b = static_cast<uint32_t>(rd.u64());
    const std::string bytes = rd.str();
    r.flash.blocks[b] = std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  for (auto* set : {&r.flash.bad, &r.flash.fail_erase, &r.flash.fail_program}) {
    const uint64_t n = rd.u64();
    for (uint64_t i = 0; i < n; ++i) set->insert(static_cast<uint32_t>(rd.u64()));
  }
  const uint64_t np = rd.u64();
  for (uint64_t i = 0; i < np; ++i) {
    std::string name = rd.str();
    const auto first = static_cast<uint32_t>(rd.u64());
    const auto count = static_cast<uint32_t>(rd.u64());
    r.flash.partitions.emplace_back(name, first, count);
  }
  return r;
}

}  // namespace

World& world() { return g_world; }

void record_event(const std::string& event) { g_report.events.push_back(event); }

// The flash and package fakes call this after applying their change, so the n-th op survives the
// cut: with cut_after_op 2 the second change is in the report and no third one happens.
void persistent_op() {
  ++g_report.persistent_ops;
  if (g_world.cut_after_op != 0 && g_report.persistent_ops == g_world.cut_after_op) {
    record_event("power-cut");
    end_boot(BootEnd::POWER_CUT);
  }
}

void set_cache_erased() { g_report.cache_erased = true; }

std::string* fake_console_text;
uint64_t fake_delay_total;

namespace {
// Built on first use, because FakeReset objects in other source files register during static
// initialization, whose order across files is not fixed.
std::vector<void (*)()>& reset_fns() {
  static std::vector<void (*)()> fns;
  return fns;
}
}  // namespace

FakeReset::FakeReset(void (*fn)()) { reset_fns().push_back(fn); }

// g_world must be set first: cache_erased starts from its package, and the registered functions
// may read world().
void fakes_reset() {
  g_report = BootReport{};
  g_report.cache_erased = !g_world.package.present;
  for (auto fn : reset_fns()) fn();
}

void end_boot(BootEnd end) {
  g_report.end = end;
  g_report.units = g_world.units;
  g_report.flash = g_world.flash;
  if (fake_console_text) g_report.console = *fake_console_text;
  g_report.delay_ms = fake_delay_total;
  if (g_jump) std::longjmp(*g_jump, 1);
  if (g_pipe < 0) std::abort();
  const std::string blob = serialize(g_report);
  size_t off = 0;
  // A report can be larger than the pipe holds, so write may block or take only a part; the parent
  // is reading meanwhile.
  while (off < blob.size()) {
    const ssize_t n = write(g_pipe, blob.data() + off, blob.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(g_pipe);
  // _exit leaves out the exit handlers and stdio buffers that the fork copied from the parent.
  _exit(0);
}

World next_world(const World& before, const BootReport& after) {
  // Starting from defaults also drops erase_fails and bump_fails, while the flash fault sets and
  // blocks marked bad come along with after.flash.
  World w;
  w.units = after.units;
  w.package = before.package;
  w.package.present = before.package.present && !after.cache_erased;
  w.plan = before.plan;
  w.steps = before.steps;  // the images fail the same way again
  w.flash = after.flash;
  return w;
}

// An absent or short unit gives 0, just like a stored zero; has_unit tells absence apart. The
// bytes FE FF FF FF give 0xFFFFFFFE.
uint32_t BootReport::word(uint32_t id) const {
  auto it = units.find(id);
  if (it == units.end() || it->second.size() < 4) return 0;
  const auto& b = it->second;
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint32_t BootReport::fatal_code() const {
  const auto pos = console.find("Fatal error code:0x");
  if (pos == std::string::npos) return 0;
  // 19 is the length of the text searched for, so parsing starts at the first digit and stops at
  // the first character that is not hexadecimal.
  return static_cast<uint32_t>(std::strtoul(console.c_str() + pos + 19, nullptr, 16));
}

int BootReport::find_event(const std::string& prefix) const {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
  return -1;
}

std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Gives 16 bytes, four little-endian words with the flags first, where boot_flags() reads them.
std::vector<uint8_t> boot_flags_bytes(uint32_t flags) {
  std::vector<uint8_t> r;
  for (uint32_t v : {flags, 5u, 3u, 8u}) {
    auto b = le32(v);
    r.insert(r.end(), b.begin(), b.end());
  }
  return r;
}

World fresh_world() {
  World w;
  w.units[2401] = le32(0xFFFFFFFE);
  w.units[2301] = boot_flags_bytes(0x1);
  w.units[2227] = le32(0);
  w.units[2402] = le32(0);
  w.units[66666] = {0, 1, 0, 0};
  const std::string sw = "HANDSET-01SW100", qsd = "EU_R2";
  w.units[2202] = std::vector<uint8_t>(sw.begin(), sw.end() + 1);
  w.units[2205] = std::vector<uint8_t>(qsd.begin(), qsd.end() + 1);
  return w;
}

BootReport run_in_process(const World& w, const std::function<void()>& body) {
  g_world = w;
  fakes_reset();
  std::jmp_buf jump;
  g_jump = &jump;
  // setjmp gives 0 on the direct call; an end_boot inside the body comes back here with 1 and the
  // report already filled.
  if (setjmp(jump) == 0) {
    body();
    g_jump = nullptr;
    end_boot_report(BootEnd::RETURNED);
  }
  g_jump = nullptr;
  return g_report;
}

void end_boot_report(BootEnd end) {
  g_report.end = end;
  g_report.units = g_world.units;
  g_report.flash = g_world.flash;
  if (fake_console_text) g_report.console = *fake_console_text;
  g_report.delay_ms = fake_delay_total;
}

BootReport run_boot_in_child(const World& w, const std::function<void()>& body) {

  int fds[2];
  if (pipe(fds) != 0) std::abort();
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_pipe = fds[1];
    g_world = w;
    fakes_reset();
    body();
    end_boot(BootEnd::RETURNED);
  }
  // While the parent held a write end, read would never see end of file and the loop below would
  // hang.
  close(fds[1]);
  std::string blob;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    blob.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after the reading: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  if (blob.empty()) return BootReport{};  // CRASH
  return deserialize(blob);
}


void flash_put(FlashDesc& flash, uint32_t first_block, const std::vector<uint8_t>& bytes) {
  constexpr size_t kBlock = 128 * 1024;
  uint32_t block = first_block;
  // The block number advances on each pass, the offset only after a good block. 300 KiB from block
  // 10 with 11 bad fills 10 and 12 and puts the last 44 KiB in 13, whose rest stays 0xFF.
  for (size_t off = 0; off < bytes.size(); ++block) {
    if (flash.bad.count(block)) continue;
    auto& b = flash.blocks[block];
    b.assign(kBlock, 0xFF);
    const size_t n = std::min(kBlock, bytes.size() - off);
    std::memcpy(b.data(), bytes.data() + off, n);
    off += n;
  }
}
