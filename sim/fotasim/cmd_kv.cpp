// fotasim kv create|dump --board FILE: set up a handset's unit store ("kv",
// area 2) with given units, or list what it holds. The store code is the
// firmware's own, run in one boot of the simulated handset.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board/nand/nand_driver.h"
#include "board/platform/platform.h"
#include "board/unitstore/kv_port.h"
#include "board/unitstore/unit_store_core.h"
#include "sim/core/sim_boot.h"
#include "sim/fotasim/fotasim_board.h"
#include "sim/fotasim/fotasim_command.h"

namespace {

// What kv_entry is to do, filled in by the command from its arguments. With create false the boot
// lists the store, and the other two fields are not read. Units keep their command-line order, and
// an ID given twice stays in the list twice, so it is written twice in that order.
struct KvJob {
  bool create = false;
  bool format = false;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> units;
};
KvJob g_job;  // set before the boot; the boot's process inherits it

const char* kUsage =
    "usage: fotasim kv create --board FILE [--format] [--unit ID=VALUE]...\n"
    "       fotasim kv dump --board FILE\n"
    "VALUE: text:TEXT | hex:BYTES | u32:NUMBER (4 bytes, little-endian) | file:PATH\n";

// Splits at the first colon, so later colons belong to the value: text:a:b gives the three bytes
// of "a:b". A false return can leave some decoded bytes in *out, so the caller must drop it.
bool parse_value(const std::string& v, std::vector<uint8_t>* out) {
  const size_t colon = v.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = v.substr(0, colon), body = v.substr(colon + 1);
  out->clear();
  if (kind == "text") {
    out->assign(body.begin(), body.end());
  } else if (kind == "hex") {
    // Two digits make one byte, so an odd count is refused: 0aff gives 0x0a, 0xff. An empty body
    // passes and gives an empty value.
    if (body.size() % 2) return false;
    for (size_t i = 0; i < body.size(); i += 2) {
      char* end = nullptr;
      const std::string byte = body.substr(i, 2);
      const unsigned long b = std::strtoul(byte.c_str(), &end, 16);
      if (*end) return false;
      out->push_back(static_cast<uint8_t>(b));
    }
  } else if (kind == "u32") {
    char* end = nullptr;
    const unsigned long long w = std::strtoull(body.c_str(), &end, 0);
    // An empty body needs its own test, because strtoull then stops at the terminator just as it
    // does after a full number. Base 0 also takes 0x and octal forms: u32:0x1234 is stored as 34
    // 12 00 00.
    if (body.empty() || *end || w > 0xFFFFFFFFull) return false;
    for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(w >> (8 * i)));
  } else if (kind == "file") {
    std::ifstream in(body, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    return false;
  }
  return true;
}

std::string hex(const uint8_t* p, uint32_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

// The command compares this text with "commit 0" and "dump 0", so the names of those two last
// steps and the form "step status" must stay in line with that test.
void report_status(const char* step, UnitStoreStatus s) { sim_report("kv.result", std::string(step) + " " + std::to_string(s)); }

// One boot: bring the board and the NAND up, open the store, do the job.
void kv_entry() {
  // The order matters from here on: NAND up, partition found, geometry read, store configured,
  // then opened. Each early return reports the step that stopped the boot.
  platform_init();
  if (nand_init() != 0) return report_status("nand_init", KV_ERR_FLASH);
  if (kv_port_find_partition() == nullptr) return report_status("find kv", KV_ERR_CONFIG);
  UnitStoreGeometry g{};
  if (!kv_port_geometry(&g)) return report_status("geometry", KV_ERR_CONFIG);
  const UnitStoreCallbacks cb = {kv_port_read, kv_port_write, kv_port_erase, kv_port_is_bad, kv_port_alloc, kv_port_free};
  UnitStoreStatus s = kv_configure(&cb, g.base, g.block_size, g.block_count);
  if (s != KV_OK) return report_status("configure", s);
  if (!g_job.create) {
    s = kv_open(2, KV_MODE_READ);
    if (s != KV_OK) return report_status("open", s);
    // Static, to keep 128 KiB off the stack.
    static uint8_t buf[131072];
    uint32_t id = 0;
    do {
      if (kv_read_current(&id, buf, sizeof buf) != KV_OK) break;
      uint32_t size = 0;
      kv_current_size(&size);
      // One line per unit holds ID, size and bytes in hex: unit 7 made with u32:1 reports as "7 4
      // 01000000".
      sim_report("kv.unit", std::to_string(id) + " " + std::to_string(size) + " " + hex(buf, size));
    } while (kv_next_unit() == KV_OK);
    return report_status("dump", KV_OK);
  }
  s = kv_open(2, KV_MODE_READ | KV_MODE_BUFFERED);
  // KV_ERR_NOT_OPEN is no failure when creating: it leads to the format below, which --format also
  // forces on a store that did open.
  if (s != KV_OK && s != KV_ERR_NOT_OPEN) return report_status("open", s);
  if (s == KV_ERR_NOT_OPEN || g_job.format) {
    s = kv_format(2);
    if (s != KV_OK) return report_status("format", s);
  }
  for (const auto& [id, data] : g_job.units) {
    s = kv_write(id, data.data(), static_cast<uint32_t>(data.size()));
    if (s != KV_OK) return report_status(("write " + std::to_string(id)).c_str(), s);
  }
  // Comes after all writes, and a failed write returns before it. Its status is the one that
  // decides whether create succeeded.
  s = kv_commit();
  report_status("commit", s);
}

}  // namespace

// Turns the arguments into g_job, runs kv_entry in one simulated boot and reads the outcome back
// from the boot's report. Exit status is 2 for bad usage, 1 for a board or store failure, 0 when
// the job finished.
FOTASIM_COMMAND(kv, "create --board FILE [--format] [--unit ID=VALUE]... | dump --board FILE: set up or list"
                    " the handset's unit store (VALUE text:T, hex:HH.., u32:N or file:PATH)") {
  if (args.empty() || (args[0] != "create" && args[0] != "dump")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  g_job = KvJob{};
  g_job.create = args[0] == "create";
  std::string board;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--board" && i + 1 < args.size()) {
      board = args[++i];
    } else if (args[i] == "--format" && g_job.create) {
      g_job.format = true;
    } else if (args[i] == "--unit" && g_job.create && i + 1 < args.size()) {
      const std::string u = args[++i];
      const size_t eq = u.find('=');
      // Without '=' the ID text is empty and the test below refuses the unit before its value is
      // parsed. The first '=' splits, so 0x10=text:a=b is unit 16 holding "a=b".
      const std::string id_text = eq == std::string::npos ? std::string() : u.substr(0, eq);
      char* end = nullptr;
      const unsigned long long id = std::strtoull(id_text.c_str(), &end, 0);
      std::vector<uint8_t> data;
      if (id_text.empty() || *end || id > 0xFFFFFFFFull || !parse_value(u.substr(eq + 1), &data)) {
        std::fprintf(stderr, "fotasim kv: bad unit '%s'\n%s", u.c_str(), kUsage);
        return 2;
      }
      g_job.units.emplace_back(static_cast<uint32_t>(id), std::move(data));
    } else {
      std::fprintf(stderr, "fotasim kv: unexpected '%s'\n%s", args[i].c_str(), kUsage);
      return 2;
    }
  }
  if (board.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  struct stat st;
  // A missing board is made for create only; dump needs one that exists. An existing file is kept,
  // so create can add units to it.
  if (stat(board.c_str(), &st) != 0) {
    if (!g_job.create || !fotasim_create_board(board)) {
      std::fprintf(stderr, "fotasim kv: no board file %s\n", board.c_str());
      return 1;
    }
  }
  if (const std::string problem = fotasim_board_problem(board); !problem.empty()) {
    std::fprintf(stderr, "fotasim kv: %s\n", problem.c_str());
    return 1;
  }
  SimBootOptions options;
  options.board_path = board;
  options.entry = kv_entry;
  const SimBootResult r = sim_boot_once(options);
  std::istringstream lines(r.report);
  std::string line, result;
  while (std::getline(lines, line)) {
    // The offsets 8 and 10 are the lengths of "kv.unit=" and "kv.result=", and change with those
    // keys.
    if (line.rfind("kv.unit=", 0) == 0) std::printf("unit %s\n", line.substr(8).c_str());
    if (line.rfind("kv.result=", 0) == 0) result = line.substr(10);
  }
  // Both halves are needed: the entry must have returned, and its last step must have ended with
  // status 0. When no result line arrived, the message names how the boot ended instead.
  const bool ok = r.end == SimBootEnd::ENTRY_RETURNED && (result == "commit 0" || result == "dump 0");
  std::printf("kv %s: %s\n", args[0].c_str(), ok ? "done" : ("failed (" + (result.empty() ? std::string(sim_boot_end_name(r.end)) : result) + ")").c_str());
  return ok ? 0 : 1;
}
