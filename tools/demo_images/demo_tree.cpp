// demo-tree VERSION DIR [PROGRAM]: writes the recovery root file system the
// demo handset's cramfs image is made from, in one of three versions, into
// DIR (made if missing; DIR must hold no file of another version). PROGRAM,
// when given, is copied to /sbin/recovery (the recovery program of that
// version).
//
//   1  the old tree;
//   2  the new tree of a release: files changed, added, removed and
//      renamed, directories added, small edits inside existing files;
//   3  version 1 with small edits inside existing files only.
//
// Contents are deterministic (a fixed generator per file), modes are set
// explicitly (0644 files, 0755 directories), so the images made from the
// trees do not depend on the machine. Bad input: one line and exit 1 (2 for
// a usage error).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cli/cli_input.h"

namespace {

struct Lcg {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

struct File {
  std::string path;  // relative to the tree's root
  std::vector<uint8_t> data;
};

// Configuration text: key = value lines from a small vocabulary.
std::vector<uint8_t> config_text(uint32_t seed, uint32_t lines) {
  static const char* const keys[] = {"timeout", "retries", "mount", "fstype", "options", "device",
                                     "baud",    "console", "log",   "level",  "class",   "user"};
  static const char* const values[] = {"ro", "rw", "yaffs2", "/dev/block/mtd3", "ttyS0", "115200",
                                       "on", "off", "core",  "system",          "0",     "root"};
  Lcg g{seed};
  std::string s;
  for (uint32_t i = 0; i < lines; i++) {
    const uint32_t r = g.next();
    s += std::string(keys[(r >> 8) % 12]) + "." + std::to_string(i) + " = " + values[(r >> 16) % 12] + "\n";
  }
  return {s.begin(), s.end()};
}

// Bitmap-like resource data: runs of a few colours, as icons and fonts are.
std::vector<uint8_t> resource_data(uint32_t seed, uint32_t size) {
  Lcg g{seed};
  std::vector<uint8_t> d;
  while (d.size() < size) {
    const uint32_t r = g.next();
    d.insert(d.end(), 1 + (r >> 24) % 40, static_cast<uint8_t>((r >> 8) % 6 * 0x33));
  }
  d.resize(size);
  return d;
}

// Module-like binary: 32-bit words with repeating opcodes and small fields.
std::vector<uint8_t> module_data(uint32_t seed, uint32_t size) {
  Lcg g{seed};
  std::vector<uint8_t> d;
  static const uint32_t ops[] = {0xE59F0000u, 0xE1A00000u, 0xE92D4010u, 0xE8BD8010u, 0xEB000000u, 0xE3A00000u};
  while (d.size() < size) {
    const uint32_t r = g.next();
    const uint32_t w = ops[(r >> 28) % 6] | ((r >> 4) & 0xFFu);
    for (int k = 0; k < 4; k++) d.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  d.resize(size);
  return d;
}

// A few bytes changed at spread places: the small edit a fix makes.
void small_edits(std::vector<uint8_t>* d, uint32_t seed, uint32_t edits) {
  Lcg g{seed};
  for (uint32_t i = 0; i < edits && !d->empty(); i++) {
    const uint32_t at = g.next() % static_cast<uint32_t>(d->size());
    (*d)[at] = static_cast<uint8_t>((*d)[at] ^ (1 + g.next() % 255));
  }
}

void replace_text(std::vector<uint8_t>* d, const std::string& from, const std::string& to) {
  std::string s(d->begin(), d->end());
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  d->assign(s.begin(), s.end());
}

std::vector<File> tree(uint32_t version, const std::vector<uint8_t>& program) {
  const bool release = version == 2, edits = version >= 2;
  std::vector<File> files;
  auto add = [&](const std::string& path, std::vector<uint8_t> data) { files.push_back({path, std::move(data)}); };

  std::vector<uint8_t> init = config_text(11, 90);
  if (edits) replace_text(&init, " = ro\n", " = rw\n");
  add("init.rc", init);
  add("etc/fstab", config_text(12, 12));
  std::vector<uint8_t> conf = config_text(13, 60);
  if (release) conf = config_text(113, 75);  // rewritten
  add("etc/recovery.conf", conf);
  add("etc/hosts", {'1', '2', '7', '.', '0', '.', '0', '.', '1', ' ', 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', '\n'});
  if (!program.empty()) add("sbin/recovery", program);
  for (uint32_t i = 0; i < 6; i++) {
    std::vector<uint8_t> m = module_data(100 + i, 9000 + 4100 * i);
    if (edits && i % 2 == 1) small_edits(&m, 200 + i, 3);
    if (release && i == 4) continue;  // dropped driver
    add("lib/modules/drv" + std::to_string(i) + ".ko", m);
  }
  if (release) add("lib/modules/drv_new.ko", module_data(150, 14000));
  static const char* const icons[] = {"icon_installing", "icon_error", "progress_empty", "progress_fill", "font"};
  for (uint32_t i = 0; i < 5; i++) {
    std::vector<uint8_t> r = resource_data(300 + i, 6000 + 7000 * i);
    if (edits && i == 3) small_edits(&r, 400 + i, 2);
    std::string name = icons[i];
    if (release && i == 1) name = "icon_failed";  // renamed, same bytes
    add("res/images/" + name + ".dat", r);
  }
  if (release) add("res/images/icon_done.dat", resource_data(350, 9000));
  for (uint32_t i = 0; i < 4; i++) {
    std::vector<uint8_t> t = config_text(500 + i, 40 + 10 * i);
    if (release && i == 2) t = config_text(600 + i, 50);
    if (edits && i == 0) replace_text(&t, " = on\n", " = off\n");
    add("res/text/strings_" + std::to_string(i) + ".txt", t);
  }
  if (release) add("res/text/strings_4.txt", config_text(700, 30));
  return files;
}

bool make_dirs(const std::string& path, std::string* why) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
    if (chmod(part.c_str(), 0755) != 0) {
      *why = "cannot set the mode of " + part;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: demo-tree VERSION DIR [PROGRAM]\n");
    return 2;
  }
  uint32_t version = 0;
  std::string why;
  if (!tool_cli::parse_u32(argv[1], "VERSION", &version, &why) || version < 1 || version > 3) {
    std::fprintf(stderr, "demo-tree: VERSION must be 1, 2 or 3\n");
    return 1;
  }
  std::vector<uint8_t> program;
  if (argc == 4 && !tool_cli::read_file(argv[3], &program, &why)) {
    std::fprintf(stderr, "demo-tree: %s\n", why.c_str());
    return 1;
  }
  const std::string root = argv[2];
  for (const File& f : tree(version, program)) {
    const std::string path = root + "/" + f.path;
    if (!make_dirs(path.substr(0, path.rfind('/')), &why) || !tool_cli::write_file(path, f.data, &why) ||
        chmod(path.c_str(), 0644) != 0) {
      std::fprintf(stderr, "demo-tree: %s\n", why.empty() ? ("cannot set the mode of " + path).c_str() : why.c_str());
      return 1;
    }
  }
  return 0;
}
