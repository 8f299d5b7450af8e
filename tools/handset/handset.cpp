/*
 * Builds a simulated handset with an update waiting to be installed, and reads such boards back
 * for checking. demo_spec gathers image pairs into a Spec and sizes the partitions around a trial
 * package; build_package turns the pairs into deltas in one signed package; make_handset creates
 * the board and fills it in a simulated boot. Functions ending in _entry run inside such a boot,
 * in a child process: job input reaches them through g_job and g_read_job, set before
 * sim_boot_once, and answers return as report lines or a file. expected_after_update gives the
 * state to compare with afterwards.
 */
#include "tools/handset/handset.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "board/nand/nand_driver.h"
#include "board/nand/raw_partition.h"
#include "board/platform/platform.h"
#include "board/unitstore/kv_port.h"
#include "board/unitstore/unit_store_core.h"
#include "sim/core/sim_board_file.h"
#include "sim/core/sim_boot.h"
#include "sim/nand/sim_nand.h"
#include "tools/delta_builder/delta_builder.h"
#include "tools/dp_builder/dp_builder.h"
#include "tools/fotapack/fotapack.h"

extern char** environ;

namespace handset {
namespace {

// Data bytes of one erase block, 131072. Image and package sizes are rounded up to it, so 300000
// bytes take 3 blocks.
constexpr uint32_t kBlockBytes = 64 * 2048;

// What the provisioning boot writes; set before the boot, inherited by its
// child process.
struct ProvisionJob {
  std::vector<Partition> partitions;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> contents;
  Units units;
};
ProvisionJob g_job;

// The entries return right after calling this, so their closing success line never appears in the
// report; the host tests for that line, not for this one.
void fail_report(const std::string& step) { sim_report("handset.failed", step); }

// Both callers run platform_init first. The first refused partition ends the loop, with the
// earlier ones already registered.
bool register_partitions(const std::vector<Partition>& parts) {
  if (nand_init() != 0) return false;
  for (const Partition& p : parts) {
    RawPartition r{};
    // r is zeroed and the copy stops one byte short of the field, so the name stays terminated; a
    // longer name is cut.
    std::strncpy(r.name, p.name.c_str(), sizeof r.name - 1);
    r.first_block = p.first_block;
    r.block_count = p.blocks;
    r.ecc_layout = p.ecc_layout;
    r.page_data_size = 2048;
    if (raw_partition_try_add(&r) != 0) return false;
  }
  return true;
}

// Takes the store's area from the port, not from the job, so read_units_entry can use it without
// registering the spec's partitions. The NAND must be initialised before the call.
bool configure_store() {
  if (kv_port_find_partition() == nullptr) return false;
  UnitStoreGeometry g{};
  if (!kv_port_geometry(&g)) return false;
  // Static because kv_configure is handed its address, which has to stay valid after this function
  // returns.
  static const UnitStoreCallbacks cb = {kv_port_read, kv_port_write, kv_port_erase,
                                        kv_port_is_bad, kv_port_alloc, kv_port_free};
  return kv_configure(&cb, g.base, g.block_size, g.block_count) == KV_OK;
}

// The factory's view of a fresh handset: the drivers bring the chip up, the
// unit store area is formatted and filled, the images and the package are
// written with the bad-block-skipping partition writer.
void provision_entry() {
  platform_init();
  if (!register_partitions(g_job.partitions)) return fail_report("partitions");
  if (!configure_store()) return fail_report("kv configure");
  // A fresh chip must hold no store: any result but KV_ERR_NOT_OPEN, KV_OK included, stops the
  // provisioning before the format.
  if (kv_open(2, KV_MODE_READ | KV_MODE_BUFFERED) != KV_ERR_NOT_OPEN) return fail_report("kv not blank");
  if (kv_format(2) != KV_OK) return fail_report("kv format");
  for (const auto& [id, data] : g_job.units)
    if (kv_write(id, data.data(), static_cast<uint32_t>(data.size())) != KV_OK)
      return fail_report("kv write " + std::to_string(id));
  if (kv_commit() != KV_OK) return fail_report("kv commit");
  // Contents are matched to partitions by name, so each name must have been registered above.
  // Anything but the full byte count from the writer is a failure, a short write too.
  for (const auto& [name, data] : g_job.contents) {
    const RawPartition* p = raw_partition_find(name.c_str());
    const auto n = static_cast<int32_t>(data.size());
    if (p == nullptr || nand_write_partition(p, data.data(), static_cast<uint32_t>(n)) != n)
      return fail_report("write " + name);
  }
  // Reached only when every step passed; make_handset searches the report for exactly this line,
  // "handset.provisioned=1".
  sim_report("handset.provisioned", "1");
}

std::string hex(const uint8_t* p, uint32_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // High digit first: 0x3f becomes "3f". unhex reverses it.
  for (uint32_t i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

void read_units_entry() {
  platform_init();
  if (nand_init() != 0 || !configure_store()) return fail_report("kv configure");
  if (kv_open(2, KV_MODE_READ) != KV_OK) return fail_report("kv open");
  static uint8_t buf[65536];
  uint32_t id = 0, size = 0;
  // Reads before it steps, so it relies on the open leaving the store positioned at a unit.
  do {
    if (kv_current_size(&size) != KV_OK || size > sizeof buf) break;
    if (kv_read_current(&id, buf, sizeof buf) != KV_OK) break;
    // The id in decimal, one space, then the bytes in hex, such as "2401 feffffff". read_units
    // splits at that space, so the two must change together.
    sim_report("handset.unit", std::to_string(id) + " " + hex(buf, size));
  } while (kv_next_unit() == KV_OK);
  sim_report("handset.units_read", "1");
}

// The driver read's job: partitions in, a file of their data out.
struct DriverReadJob {
  std::vector<Partition> partitions;
  std::string out_path;
};
DriverReadJob g_read_job;

// Writes the low byte first whatever the host's byte order, which is how le32 reads it back.
void put_u32(FILE* f, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

// Writes per partition: u32 name length, name, u32 unreadable page + 1 (0:
// none), u32 marked blocks, u32 data length, data; then "kv"'s first block
// and block count.
void driver_read_entry() {
  platform_init();
  if (!register_partitions(g_read_job.partitions)) return fail_report("partitions");
  FILE* f = std::fopen(g_read_job.out_path.c_str(), "wb");
  if (f == nullptr) return fail_report("open " + g_read_job.out_path);
  std::vector<uint8_t> page(2048), data;
  for (const Partition& part : g_read_job.partitions) {
    const RawPartition* p = raw_partition_find(part.name.c_str());
    if (p == nullptr) return fail_report("find " + part.name);
    data.clear();
    uint32_t unreadable = 0, marked = 0;
    // Blocks and pages are the chip's, as the driver takes them.
    for (uint32_t b = p->first_block; b < p->first_block + p->block_count; b++) {
      if (nand_is_bad_block(p, b) == 1) {
        marked++;
        continue;
      }
      for (uint32_t pg = 0; pg < SIM_NAND_PAGES_PER_BLOCK; pg++) {
        // Counted from the start of the chip, not of the partition: page 3 of block 16, at 64
        // pages a block, is 1027.
        const uint32_t at = b * SIM_NAND_PAGES_PER_BLOCK + pg;
        if (nand_read_page(p, page.data(), at, 2048) != 0) {
          // Keeps only the first failure, shifted by one so that 0 can mean none and page 0 can
          // still be named. The reader subtracts the one again.
          if (unreadable == 0) unreadable = at + 1;
          std::fill(page.begin(), page.end(), 0);  // what a failed read leaves is no data
        }
        // A page that failed is appended too, as zeros, so the pages behind it keep their offsets.
        // Marked blocks add nothing at all.
        data.insert(data.end(), page.begin(), page.end());
      }
    }
    // This field order is a private format shared with read_partitions_by_driver; a field added or
    // moved here has to move there as well.
    put_u32(f, static_cast<uint32_t>(part.name.size()));
    std::fwrite(part.name.data(), 1, part.name.size(), f);
    put_u32(f, unreadable);
    put_u32(f, marked);
    put_u32(f, static_cast<uint32_t>(data.size()));
    std::fwrite(data.data(), 1, data.size(), f);
  }
  const RawPartition* kv = raw_partition_find("kv");
  put_u32(f, kv ? kv->first_block : 0);
  put_u32(f, kv ? kv->block_count : 0);
  // Closing flushes what is still buffered, so a full disk may show up only here. The success line
  // must therefore come after it.
  if (std::fclose(f) != 0) return fail_report("write " + g_read_job.out_path);
  sim_report("handset.driver_read", "1");
}

// Takes two digits at a time, so "0aff" gives 0x0a, 0xff; a single digit left at the end is
// dropped. std::stoul throws on text that is not hex.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The terminating zero is part of the stored unit, so "EU_R2" takes 6 bytes.
std::vector<uint8_t> text_unit(const std::string& text) {
  std::vector<uint8_t> b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

// Deterministic bytes for the generated file system.
struct Lcg {
  uint32_t s;
  // Unsigned overflow wraps modulo 2^32, which the generator depends on; the same seed gives the
  // same bytes in every run.
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

}  // namespace

// Covers the first length bytes; a length beyond the vector is cut to its size. An empty vector
// gives 0.
uint32_t crc32(const std::vector<uint8_t>& bytes, size_t length) {
  if (length > bytes.size()) length = bytes.size();
  // The leading :: picks zlib's function; without it the name would resolve to this one, which
  // takes other arguments.
  return static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(length)));
}

// Returns 0 when fewer than four bytes remain, which looks like a stored 0. A caller that must
// tell them apart checks the size first, as the parser in read_partitions_by_driver does.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  if (b.size() < at + 4) return 0;
  // The top byte is widened to unsigned before its shift, as a value of 0x80 or more would
  // otherwise reach the sign bit of an int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

std::vector<uint8_t> le32_bytes(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A file that cannot be opened and an empty one both give an empty vector; callers here treat
// either as a failure.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Partition> standard_partitions(uint32_t image_blocks, uint32_t amss_blocks, uint32_t fs_blocks,
                                           uint32_t cache_blocks) {
  // Blocks 0 and 8 to 15 are the board's own "k7_boot" and "kv".
  struct Row {
    const char* name;
    uint32_t id, blocks, ecc;
  };
  // Row order is the layout: each partition starts where the one before ends. With image_blocks 3,
  // "boot" takes blocks 16 to 18 and "amss" starts at 19. "cache" must stay last, because
  // demo_spec resizes the final entry after the layout is made.
  const Row rows[] = {{"boot", 3, image_blocks, 1},     {"amss", 5, amss_blocks, 1},
                      {"amss_fs", 6, fs_blocks, 1},     {"dsp1", 8, image_blocks, 1},
                      {"fota0", 11, image_blocks, 1},   {"fota1", 12, image_blocks, 1},
                      {"ramdump", 0xC0DEDEAD, image_blocks, 1}, {"system", 4, 2, 0},
                      {"userdata", 9, 2, 0},            {"amss_log", 13, 1, 1},
                      {"vendor", 16, 1, 0},             {"cache", 15, cache_blocks, 0}};
  std::vector<Partition> out;
  uint32_t next = 16;
  for (const Row& r : rows) {
    out.push_back({r.name, r.id, next, r.blocks, r.ecc});
    next += r.blocks;
  }
  return out;
}

// Takes the highest end, so the partitions need not be sorted. An empty list gives 16, the first
// block behind the board's own area.
uint32_t blocks_used(const std::vector<Partition>& parts) {
  uint32_t end = 16;
  for (const Partition& p : parts) end = std::max(end, p.first_block + p.blocks);
  return end;
}

// A 4-byte header, then 16 bytes per partition: id, a zero word, first block and block count, each
// little-endian.
std::vector<uint8_t> partition_table(const std::vector<Partition>& parts) {
  std::vector<uint8_t> b = {0, 1, 0, 0};
  for (const Partition& p : parts)
    for (uint32_t v : {p.id, 0u, p.first_block, p.blocks}) {
      const auto w = le32_bytes(v);
      b.insert(b.end(), w.begin(), w.end());
    }
  // The length leaves out the header and is stored high byte first, unlike the words behind it.
  // Twelve partitions make 192 bytes, so the header reads 00 01 00 c0. Two bytes hold it up to
  // 4095 partitions.
  const size_t length = b.size() - 4;
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  return b;
}

// Indexed by ImageType, so the names must follow that enum's order, as must those in
// image_type_name. A type out of range gives null.
const char* source_partition(uint32_t type) {
  static const char* const names[] = {"fota0", "ramdump", "amss", "amss_fs", "dsp1", "boot"};
  return type < IMAGE_TYPES ? names[type] : nullptr;
}

// Only the UA has two slots; every other type is updated in the partition it already occupies.
const char* target_partition(uint32_t type) { return type == IT_UA ? "fota1" : source_partition(type); }

const char* image_type_name(uint32_t type) {
  static const char* const names[] = {"IT_UA", "IT_RECOVERY", "IT_AMSS", "IT_AMSS_FS", "IT_DSP", "IT_BOOT"};
  return type < IMAGE_TYPES ? names[type] : nullptr;
}

std::vector<uint8_t> fs_image(uint32_t version, uint32_t files) {
  // Superblock, a directory of {name[24], offset, size} and the file data,
  // each file 4-aligned. Version 2 rewrites every 5th file, grows every 7th,
  // drops file 3 and appends one.
  struct File {
    std::string name;
    std::vector<uint8_t> data;
  };
  std::vector<File> list;
  for (uint32_t i = 0; i < files; i++) {
    if (version == 2 && i == 3) continue;
    File f;
    char name[24];
    // Even a ten-digit number gives 23 characters and the terminator, so the name always fits.
    std::snprintf(name, sizeof name, "/nv/item_%04u.dat", i);
    f.name = name;
    // The seed depends on the file's number alone, not on the version, so both versions draw the
    // same text and differ only where version 2 edits it on purpose. That leaves a delta something
    // to match.
    Lcg g{0x51ED270Bu * (i + 1)};
    // 2000 to 13999 bytes, and 3000 more for the grown files. Growth only appends: the draws for
    // the first bytes stay the same.
    const uint32_t size = 2000 + g.next() % 12000 + (version == 2 && i % 7 == 0 ? 3000 : 0);
    for (uint32_t k = 0; k < size; k++) {
      // Drawn even where a newline is stored, so each byte uses one draw. The top byte is used
      // because the low bits of such a generator repeat with short periods.
      const uint32_t r = g.next();
      // Text-like records with numbers: compressible, as configuration is.
      f.data.push_back(k % 64 == 63 ? '\n' : static_cast<uint8_t>(" abcdefghij=0123456789"[(r >> 24) % 22]));
    }
    // Changes one byte in 97, scattering small edits through the file. File 0 is both grown and
    // edited.
    if (version == 2 && i % 5 == 0)
      for (uint32_t k = 0; k < f.data.size(); k += 97) f.data[k] = '#';
    list.push_back(std::move(f));
  }
  if (version == 2) list.push_back({"/nv/item_new.dat", std::vector<uint8_t>(5000, 'N')});
  std::vector<uint8_t> out = {'F', 'S', 'I', 'M', 'G', 0, 0, 1};
  auto put = [&](uint32_t v) {
    const auto w = le32_bytes(v);
    out.insert(out.end(), w.begin(), w.end());
  };
  put(static_cast<uint32_t>(list.size()));
  // Data starts behind the 8-byte magic, the 4-byte count and 32 bytes per directory entry: with
  // two files, at 76. This is always a multiple of 4.
  uint32_t offset = static_cast<uint32_t>(12 + list.size() * 32);
  for (const File& f : list) {
    char name[24] = {};
    std::strncpy(name, f.name.c_str(), sizeof name - 1);
    out.insert(out.end(), name, name + 24);
    put(offset);
    put(static_cast<uint32_t>(f.data.size()));
    // Must advance by the same padding the data loop below adds, or the directory would point at
    // the wrong bytes: 2001 bytes move the next file on by 2004.
    offset += (static_cast<uint32_t>(f.data.size()) + 3) & ~3u;
  }
  for (const File& f : list) {
    out.insert(out.end(), f.data.begin(), f.data.end());
    while (out.size() % 4) out.push_back(0);
  }
  return out;
}

// Compressed images get deltas over their uncompressed streams, which the
// engine recompresses in place; off, they get plain deltas over their
// flash bytes (correct, only larger).
constexpr bool kCompressedDeltas = true;

bool compressed_deltas() { return kCompressedDeltas; }

// Mirrors the choice made in image_delta; change both together, or error texts will name the wrong
// mode.
std::string delta_mode(const Spec& spec, const ImagePair& pair) {
  return pair.compressed.empty() || !spec.compressed_deltas ? "plain" : "compressed " + pair.compressed;
}

namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// The builder's compressed mode runs as its own program: it brings the
// codecs' host arena, whose allocator and engine globals would clash with
// the firmware that the handset's programs link.
DeltaBuildResult compressed_delta(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                                  const std::string& kind) {
  DeltaBuildResult r;
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char dir[] = "/tmp/handset_delta.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    r.error = "cannot make a scratch folder in /tmp";
    return r;
  }
  const std::string base = std::string(dir) + "/";
  const std::string old_path = base + "old", new_path = base + "new", out = base + "delta", log = base + "log";
  if (!write_bytes(old_path, old_image) || !write_bytes(new_path, new_image)) {
    r.error = "cannot write the images to " + base;
  } else {
    // argv holds pointers into these strings, so they must outlive the spawn. The program is
    // started by this path directly, without a search of PATH.
    const std::string args[] = {FOTA_DELTA_PATH, old_path, new_path, out, "--compressed", kind};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The child's error output goes to a file so that its first line can become the error text
    // below.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int status = 0;
    // waitpid runs only if the spawn succeeded. ran tells only that the child started and was
    // waited for; its exit status is judged next.
    const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid;
    posix_spawn_file_actions_destroy(&actions);
    // The output is taken only after a clean exit with status 0, so a partly written delta from a
    // failed run is never used.
    if (ran && WIFEXITED(status) && WEXITSTATUS(status) == 0) r.delta = read_file(out);
    if (r.delta.empty()) r.error = ran ? first_line(log) : std::string("cannot run ") + FOTA_DELTA_PATH;
  }
  // Runs on success and failure alike. rmdir removes only an empty folder, so any further scratch
  // file has to be added to this list.
  for (const std::string& f : {old_path, new_path, out, log}) std::remove(f.c_str());
  rmdir(dir);
  return r;
}

// The ARM programs' deltas retarget moved code references; their images
// are the ELF files themselves (compressed images' ELF wrappers hold no
// code).
DeltaBuildOptions delta_options(uint32_t type, const ImagePair& pair) {
  DeltaBuildOptions options;
  // Tests the image, not the chosen mode: a compressed image sent through the plain builder
  // because spec.compressed_deltas is off still gets no fix-ups.
  if (type != IT_AMSS_FS && pair.compressed.empty()) {
    options.fixups.enabled = true;
    options.fixups.old_elf = pair.old_image;
    options.fixups.new_elf = pair.new_image;
  }
  return options;
}

// The plain builder runs in this process; only a compressed image with compressed deltas switched
// on goes to the separate program.
DeltaBuildResult image_delta(const Spec& spec, uint32_t type, const std::vector<uint8_t>& old_image,
                             const ImagePair& pair) {
  if (pair.compressed.empty() || !spec.compressed_deltas)
    return build_delta_ex(old_image, pair.new_image, delta_options(type, pair));
  return compressed_delta(old_image, pair.new_image, pair.compressed);
}

// "amss_fs" is verified on the live partition but rebuilt on a blank one: a
// delta from an empty old image holds for both.
const std::vector<uint8_t>& delta_old_image(uint32_t type, const ImagePair& pair) {
  // Static so that the returned reference stays valid. The other branch refers into the caller's
  // pair, which must outlive the result.
  static const std::vector<uint8_t> empty;
  return type == IT_AMSS_FS ? empty : pair.old_image;
}

}  // namespace

std::vector<uint8_t> component_delta(const Spec& spec, uint32_t type, std::string* error) {
  const auto it = spec.images.find(type);
  if (it == spec.images.end()) {
    *error = std::string("no images of type ") + std::to_string(type);
    return {};
  }
  const ImagePair& pair = it->second;
  DeltaBuildResult d = image_delta(spec, type, delta_old_image(type, pair), pair);
  // An empty delta is the sign of failure throughout; *error is left untouched on success.
  if (d.delta.empty())
    *error = std::string("delta of ") + image_type_name(type) + " (" + delta_mode(spec, pair) + "): " + d.error;
  return std::move(d.delta);
}

// Both sizes start from the same old image. For a compressed image the first is the
// compressed-mode size, so the difference there is not due to fix-ups. One failure discards the
// sizes gathered so far.
std::vector<DeltaSize> delta_sizes(const Spec& spec, std::string* error) {
  std::vector<DeltaSize> sizes;
  for (const auto& [type, pair] : spec.images) {
    const std::vector<uint8_t> with = component_delta(spec, type, error);
    const DeltaBuildResult without = build_delta_ex(delta_old_image(type, pair), pair.new_image, DeltaBuildOptions{});
    if (with.empty() || without.delta.empty()) {
      // When the first delta failed, component_delta has already set the error, and it must not be
      // overwritten.
      if (!with.empty()) *error = std::string("delta of ") + image_type_name(type) + ": " + without.error;
      return {};
    }
    sizes.push_back({type, with.size(), without.delta.size()});
  }
  return sizes;
}

std::vector<uint8_t> build_package(const Spec& spec, std::string* error) {
  fotapack::Spec pack;
  pack.layout = 0;
  // The map is ordered by type, so the components enter the package in ascending type order
  // however the spec was filled.
  for (const auto& [type, pair] : spec.images) {
    const std::vector<uint8_t>& old_image = delta_old_image(type, pair);
    std::vector<uint8_t> delta = component_delta(spec, type, error);
    if (delta.empty()) return {};
    dp_builder::ComponentSpec c;
    c.partition_name = image_type_name(type);
    c.delta = std::move(delta);
    // Size and checksum describe the image the delta was really made from; for "amss_fs" that is
    // the empty one, so both are 0.
    c.old_size = static_cast<uint32_t>(old_image.size());
    c.new_size = static_cast<uint32_t>(pair.new_image.size());
    c.old_sig = crc32(old_image, old_image.size());
    c.new_sig = crc32(pair.new_image, pair.new_image.size());
    fotapack::Component comp;
    comp.image_type = type;
    comp.delta = dp_builder::build_package(c);
    comp.target_size = c.new_size;
    pack.components.push_back(std::move(comp));
  }
  pack.pre_xml = {'P', 'R', 'E'};
  pack.version_xml = fotapack::version_xml(spec.package_sw, spec.variant, spec.revision);
  pack.post_xml = {'P', 'O', 'S', 'T'};
  pack.private_key_pem = spec.private_key;
  // The packer reports failure by throwing, while callers here expect an empty result and *error.
  try {
    return fotapack::build(pack).image;
  } catch (const std::exception& e) {
    *error = e.what();
    return {};
  }
}

Units pending_units(const Spec& spec) {
  Units u;
  u[2401] = le32_bytes(0xFFFFFFFE);
  std::vector<uint8_t> flags;
  // Four words make this 16-byte unit. The boot flags come first, and expected_after_update
  // depends on that when it replaces only the first four bytes.
  for (uint32_t w : {spec.boot_flags, 5u, 3u, 8u}) {
    const auto b = le32_bytes(w);
    flags.insert(flags.end(), b.begin(), b.end());
  }
  u[2301] = flags;
  u[2227] = le32_bytes(0);
  u[2402] = le32_bytes(0);
  u[2202] = text_unit(spec.sw_prefix + spec.package_sw);
  u[2205] = text_unit(spec.variant + "_" + spec.revision);
  u[66666] = partition_table(spec.partitions);
  return u;
}

Expected expected_after_update(const Spec& spec) {
  Expected e;
  e.units = pending_units(spec);
  // The UA's slot flips to the one just rewritten; the finish records done.
  const uint32_t slot = spec.images.count(IT_UA) ? 1 : 0;
  e.units[2401] = le32_bytes(0xFF000000u | slot);
  // Clears bits 16, 17 and 20, then sets bit 20; the rest pass through. Boot flags of 1 become
  // 0x100001, and so do 0x30001.
  const uint32_t flags = (spec.boot_flags & ~0x130000u) | 0x100000u;
  std::copy_n(le32_bytes(flags).begin(), 4, e.units[2301].begin());
  for (const auto& [type, pair] : spec.images) {
    e.partitions[target_partition(type)] = pair.new_image;
    // The UA's old slot must come through unchanged, so it is checked as well. For the other types
    // source and target are the same partition, and this line would overwrite the new image.
    if (type == IT_UA) e.partitions[source_partition(type)] = pair.old_image;
  }
  return e;
}

// The pointer leads into spec.partitions and holds only until that vector changes; null when no
// partition has the name.
const Partition* find_partition(const Spec& spec, const std::string& name) {
  for (const Partition& p : spec.partitions)
    if (p.name == name) return &p;
  return nullptr;
}

// Checks the fit and builds the package before it creates the board file, so a spec refused there
// leaves an existing board alone.
bool make_handset(const Spec& spec, const std::string& board, Made* made, std::string* error) {
  if (blocks_used(spec.partitions) > spec.chip_blocks) {
    *error = "partitions do not fit the chip";
    return false;
  }
  // A package already in made is used as it is, which saves rebuilding it for several boards; the
  // caller must see that it belongs to this spec.
  if (made->package.empty()) made->package = build_package(spec, error);
  if (made->package.empty()) return false;
  // A 300000-byte package takes 3 blocks and so needs a cache of at least 9.
  const Partition* cache = find_partition(spec, "cache");
  // The package, the source size list and image_backup's five blocks.
  if (cache == nullptr || (made->package.size() + kBlockBytes - 1) / kBlockBytes + 6 > cache->blocks) {
    *error = "cache cannot hold the package and image_backup";
    return false;
  }
  made->units = pending_units(spec);
  // Starts from a blank job, since contents are appended below and an earlier handset's would
  // otherwise be written too. It must be filled before the boot starts.
  g_job = ProvisionJob{};
  g_job.partitions = spec.partitions;
  g_job.units = made->units;
  for (const auto& [type, pair] : spec.images) g_job.contents.emplace_back(source_partition(type), pair.old_image);
  g_job.contents.emplace_back("cache", made->package);
  if (!sim_nand_create_board(board, spec.chip_record, spec.chip_blocks, spec.factory_bad)) {
    *error = "cannot create board " + board;
    return false;
  }
  SimBootOptions options;
  options.board_path = board;
  options.entry = provision_entry;
  const SimBootResult r = sim_boot_once(options);
  if (r.report.find("handset.provisioned=1\n") == std::string::npos) {
    *error = "provisioning boot failed (" + std::string(sim_boot_end_name(r.end)) + "):\n" + r.report + r.console;
    return false;
  }
  // A fresh handset: the boot count and restart words start clean.
  SimBoardFile f;
  if (!f.open(board)) {
    *error = "cannot reopen board " + board;
    return false;
  }
  // Done after the provisioning boot, as that boot itself leaves traces in the header.
  f.header()->restart_written = 0;
  f.header()->restart_magic = f.header()->restart_reason = 0;
  f.header()->boots = 0;
  return true;
}

bool read_units(const std::string& board, Units* units, std::string* error) {
  SimBootOptions options;
  options.board_path = board;
  options.entry = read_units_entry;
  // Reading must not count as a power-up of the handset.
  SimBoardFile f;
  if (!f.open(board)) {
    *error = "cannot open board " + board;
    return false;
  }
  // A copy, not a reference: the boot changes the header in the board file, and the copy is put
  // back afterwards, whether the boot succeeded or not.
  const SimBoardHeader saved = *f.header();
  const SimBootResult r = sim_boot_once(options);
  std::memcpy(f.header(), &saved, sizeof saved);
  units->clear();
  std::istringstream lines(r.report);
  std::string line;
  bool done = false;
  while (std::getline(lines, line)) {
    if (line == "handset.units_read=1") done = true;
    // Matches at the start of the line only. The "=" in the prefix keeps out the closing
    // "handset.units_read" line.
    if (line.rfind("handset.unit=", 0) != 0) continue;
    // 13 is the length of "handset.unit=". From "2401 feffffff" come the id 2401 and four bytes.
    const std::string body = line.substr(13);
    const size_t space = body.find(' ');
    (*units)[static_cast<uint32_t>(std::stoul(body.substr(0, space)))] = unhex(body.substr(space + 1));
  }
  if (!done) *error = "unit store does not open:\n" + r.report;
  return done;
}

bool read_partitions_by_driver(const std::string& board, const Spec& spec, DriverReads* reads, std::string* error) {
  // The child writes its file next to the board, and the path is passed on through the job. Set
  // before the boot, which inherits it.
  g_read_job = DriverReadJob{spec.partitions, board + ".driver_read"};
  SimBoardFile f;
  if (!f.open(board)) {
    *error = "cannot open board " + board;
    return false;
  }
  // Reading must not count as a power-up of the handset.
  const SimBoardHeader saved = *f.header();
  SimBootOptions options;
  options.board_path = board;
  options.entry = driver_read_entry;
  const SimBootResult r = sim_boot_once(options);
  std::memcpy(f.header(), &saved, sizeof saved);
  // Read and deleted before the result is judged, so a failed boot leaves no file behind.
  const std::vector<uint8_t> file = read_file(g_read_job.out_path);
  std::remove(g_read_job.out_path.c_str());
  if (r.report.find("handset.driver_read=1\n") == std::string::npos) {
    *error = "the driver read failed (" + std::string(sim_boot_end_name(r.end)) + "): " + r.report;
    return false;
  }
  reads->partitions.clear();
  size_t at = 0;
  // Steps forward only when four whole bytes remain, so a cut file ends the parse instead of
  // yielding the zeros le32 gives past the end.
  auto word = [&](uint32_t* v) {
    if (file.size() < at + 4) return false;
    *v = le32(file, at);
    at += 4;
    return true;
  };
  for (size_t i = 0; i < spec.partitions.size(); i++) {
    uint32_t name_length = 0, unreadable = 0, length = 0;
    DriverRead d;
    if (!word(&name_length) || file.size() < at + name_length) break;
    const std::string name(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + name_length));
    at += name_length;
    if (!word(&unreadable) || !word(&d.marked_blocks) || !word(&length) || file.size() < at + length) break;
    // Undoes the shift by one: 0 becomes -1 for none, 1028 becomes page 1027. The type is signed
    // and wider so that -1 fits.
    d.unreadable_page = static_cast<int64_t>(unreadable) - 1;
    d.data.assign(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + length));
    at += length;
    reads->partitions[name] = std::move(d);
  }
  // A parse that stopped early shows as too few partitions. The map is keyed by name, so two
  // partitions of the same name would fail here too.
  if (reads->partitions.size() != spec.partitions.size() || !word(&reads->kv_first_block) ||
      !word(&reads->kv_blocks)) {
    *error = "the driver read's file is short";
    return false;
  }
  return true;
}

// Reads the board file directly, with no boot and no firmware driver, so it can confirm what the
// driver reports. The header stays untouched, and data is replaced, not appended to.
bool read_partition(const std::string& board, const Partition& p, std::vector<uint8_t>* data) {
  SimBoardFile f;
  if (!f.open(board)) return false;
  uint64_t size = 0;
  uint8_t* region = f.region("nand", &size);
  if (region == nullptr) return false;
  const SimNandFlash flash = SimNandFlash::of_region(region, size);
  data->clear();
  std::vector<uint8_t> page(2048);
  // The second bound keeps a partition that reaches past the chip from being read beyond its end.
  for (uint32_t b = p.first_block; b < p.first_block + p.blocks && b < flash.blocks(); b++) {
    if (flash.block_marked(b)) continue;
    for (uint32_t pg = 0; pg < SIM_NAND_PAGES_PER_BLOCK; pg++) {
      flash.read_data(b * SIM_NAND_PAGES_PER_BLOCK + pg, p.ecc_layout, page.data(), 2048);
      data->insert(data->end(), page.begin(), page.end());
    }
  }
  return true;
}

bool demo_spec(const std::string& image_dir, const std::string& private_key, uint32_t fs_files, bool small,
               Spec* spec, std::string* error) {
  // Per image type: file stem, file kind and the builder's KIND. A device
  // maker ships the kernel gzip-wrapped (boot), the recovery's root file
  // system as cramfs, and the DSP firmware as one zlib stream.
  struct Source {
    const char* stem;
    const char* suffix;
    const char* compressed;
  };
  // Indexed by ImageType. The entry without a stem is "amss_fs", whose images are generated by
  // fs_image, not loaded.
  static const Source files[] = {{"ua", ".elf", ""},           {"recovery", ".cramfs.elf", "cramfs"},
                                 {"amss", ".elf", ""},         {nullptr, nullptr, nullptr},
                                 {"dsp", ".core.elf", "core"}, {"boot", ".zimage.elf", "zImage"}};
  static const Source small_files[] = {files[0], files[1], {"dsp", ".elf", ""}, files[3], files[4], files[5]};
  *spec = Spec{};
  spec->private_key = private_key;
  uint32_t largest = 0, amss = 0;
  for (uint32_t type = 0; type < IMAGE_TYPES; type++) {
    ImagePair pair;
    const Source& source = (small ? small_files : files)[type];
    if (source.stem == nullptr) {
      pair.old_image = fs_image(1, fs_files);
      pair.new_image = fs_image(2, fs_files);
    } else {
      for (uint32_t v : {1u, 2u}) {
        // For the recovery's second version this gives "recovery_v2.cramfs.elf" in the image
        // folder.
        const std::string path = image_dir + "/" + source.stem + "_v" + std::to_string(v) + source.suffix;
        (v == 1 ? pair.old_image : pair.new_image) = read_file(path);
        if ((v == 1 ? pair.old_image : pair.new_image).empty()) {
          *error = "no image " + path;
          return false;
        }
      }
      pair.compressed = source.compressed;
    }
    // Sized by the larger of the two versions, as the partition must hold either. "amss" is
    // counted apart; the other types share the size of the largest among them.
    const auto blocks = static_cast<uint32_t>(
        (std::max(pair.old_image.size(), pair.new_image.size()) + kBlockBytes - 1) / kBlockBytes);
    (type == IT_AMSS ? amss : largest) = std::max(type == IT_AMSS ? amss : largest, blocks);
    spec->images[type] = std::move(pair);
  }
  // One spare block behind each image (the block manager's relocation
  // room) and one for a bad block.
  spec->partitions = standard_partitions(largest + 2, amss + 2, largest + 2, 0);
  std::string ignored;
  // A trial build, only for its size. The package does not depend on the partition table, so
  // enlarging the cache afterwards does not change it.
  const size_t package = build_package(*spec, error).size();
  if (package == 0) return false;
  // The last partition is "cache", laid out with no blocks until now; being last, it can grow
  // without moving another. Eight extra blocks cover the six make_handset asks for and leave two
  // over.
  spec->partitions.back().blocks = static_cast<uint32_t>((package + kBlockBytes - 1) / kBlockBytes) + 8;
  // Rounds up to a multiple of 16 blocks: 130 used blocks give a chip of 144.
  spec->chip_blocks = (blocks_used(spec->partitions) + 15) & ~15u;
  return true;
}

}  // namespace handset
