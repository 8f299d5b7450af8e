// fota-apply OLD DELTA OUT [--op N] [--block-size N] [--buffers N] [--ram BYTES]
// (--op 0 to 3, or 5)
//
// Runs the firmware's engine in place over a partition file made from OLD:
// an image delta through the image core, a deployment package through the
// installer (partition "IT_BOOT", selection id 0, kind 1, as the agent
// calls it). The engine reads a RAM copy of the partition taken at the
// start, writes blocks in place in OUT, and is lent backup buffers as the
// agent lends them (each one sector of blocks at consecutive block
// addresses). On success OUT is cut to the new image size. Prints the arena
// high-water mark, the flash writes per target sector and the engine time;
// exits 1 with the engine's code and name when the engine refuses or fails,
// 2 on bad input.
//
// --op 5 (image deltas only) runs OP_SCOUT_SAVE and then, in the same
// process and engine RAM, OP_RUN_SAVED over the sections it kept: together
// they update the image as Op 0 does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/fatal_hooks.h"
#include "board/platform/memory_map.h"
#include "engine/engine_addr.h"
#include "engine/image/delta_header.h"
#include "board/platform/le_bytes.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/installer.h"
#include "engine/installer/port_layer.h"
#include "sim/core/sim_memory.h"
#include "tools/fota_apply/arena_scan.h"
#include "tools/fota_apply/engine_error_names.h"
#include "tools/fota_apply/file_port.h"

namespace {

const char USAGE[] =
    "usage: fota-apply OLD DELTA OUT [--op N] [--block-size N] [--buffers N] [--ram BYTES] "
    "(--op 0 to 3, or 5: Op 5 then Op 100 on an image delta)";
constexpr uint32_t kDefaultRam = 0x800000;  // the agent's engine RAM
constexpr uint32_t kSpareSectors = 8;        // room behind the images for internal buffers
constexpr char kPackageMagic[] = "VandrelQDPPackage";
constexpr uint32_t kMaxBuffers = 64;

int bad_input(const std::string& why) {
  std::fprintf(stderr, "fota-apply: %s\n", why.c_str());
  return 2;
}

bool read_file(const char* path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return !f.bad();
}

bool parse_u32(const char* s, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 0);
  if (end == s || *end != '\0' || errno || v > 0xFFFFFFFFull || s[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool is_package(const std::vector<uint8_t>& d) {
  return d.size() >= sizeof kPackageMagic && std::memcmp(d.data(), kPackageMagic, sizeof kPackageMagic - 1) == 0;
}

// The image delta's header: at 0, or inside a package where the delta is
// carried as it is (the first word-aligned place whose version words and
// size fit).
bool find_image_header(const std::vector<uint8_t>& d, bool package, size_t* at) {
  const size_t step = package ? 4 : d.size() + 1;
  for (size_t o = 0; o + DELTA_HEADER_SIZE <= d.size(); o += step) {
    const uint8_t* h = d.data() + o;
    if (get_le32(h + 4 * DH_VERSION) != KRI_VERSION || get_le32(h + 4 * DH_SCOUT_VERSION) != KRI_SCOUT_VERSION)
      continue;
    if (get_le32(h + 4 * DH_DELTA_SIZE) > d.size() - o) continue;
    *at = o;
    return true;
  }
  return false;
}

}  // namespace

// The agent's fatal path: the engine asked to stop the handset.
void fatal_error(uint32_t code) {
  std::fprintf(stderr, "fota-apply: engine fatal error 0x%06x\n", code);
  std::exit(1);
}

int main(int argc, char** argv) {
  // The RAM windows before any large block: under valgrind those are placed
  // low and could take the windows' addresses.
  sim_memory_init();
  if (argc < 4) return bad_input(USAGE);
  uint32_t op = 0, block = 0, buffers = 2, ram = kDefaultRam;
  for (int i = 4; i < argc; i += 2) {
    const std::string a = argv[i];
    uint32_t* target = a == "--op" ? &op : a == "--block-size" ? &block : a == "--buffers" ? &buffers
                                         : a == "--ram"        ? &ram
                                                               : nullptr;
    if (!target) return bad_input("unknown option " + a + "; " + USAGE);
    if (i + 1 >= argc || !parse_u32(argv[i + 1], target)) return bad_input(a + " needs a number");
  }
  if (op > 3 && op != OP_SCOUT_SAVE) return bad_input("--op must be 0 to 3 or 5");
  if (buffers == 0 || buffers > kMaxBuffers) return bad_input("--buffers must be 1 to 64");
  const uint32_t ramLimit = BUMP_MAIN_LIMIT - BUMP_MAIN_START;
  if (ram < 0x10000 || ram > ramLimit || ram % 4) return bad_input("--ram must be a multiple of 4 from 65536 to " +
                                                                    std::to_string(ramLimit));
  std::vector<uint8_t> old_image, delta;
  if (!read_file(argv[1], old_image)) return bad_input(std::string("cannot read ") + argv[1]);
  if (!read_file(argv[2], delta)) return bad_input(std::string("cannot read ") + argv[2]);
  const bool package = is_package(delta);
  if (package && op == OP_SCOUT_SAVE) return bad_input("--op 5 needs an image delta, not a deployment package");
  size_t head = 0;
  if (!find_image_header(delta, package, &head))
    return bad_input(std::string(argv[2]) + " holds no image delta header");
  const uint8_t* h = delta.data() + head;
  const uint32_t sector = get_le32(h + 4 * DH_SECTOR_SIZE);
  const uint32_t newSize = get_le32(h + 4 * DH_NEW_SIZE);
  if (sector == 0) return bad_input("the delta's sector size is 0");
  if (block == 0) block = sector;
  if (sector % block) return bad_input("the block size must divide the delta's sector size " + std::to_string(sector));
  const uint64_t larger = std::max<uint64_t>(old_image.size(), newSize);
  const uint64_t partitionBytes = ((larger + sector - 1) / sector + kSpareSectors) * sector;
  const uint64_t backupBytes = static_cast<uint64_t>(buffers) * sector;
  if (partitionBytes > 0x7FFFFFFF || backupBytes > 0x40000000) return bad_input("partition or backup too large");

  // The partition: OLD, then erased flash.
  const int fd = open(argv[3], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return bad_input(std::string("cannot create ") + argv[3]);
  std::vector<uint8_t> initial(partitionBytes, 0xFF);
  std::copy(old_image.begin(), old_image.end(), initial.begin());
  if (write(fd, initial.data(), initial.size()) != static_cast<ssize_t>(initial.size()))
    return bad_input(std::string("cannot write ") + argv[3]);
  void* map = mmap(nullptr, partitionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return bad_input(std::string("cannot map ") + argv[3]);

  FilePort& port = file_port();
  port.delta = &delta;
  port.source = std::move(initial);
  port.partition = static_cast<uint8_t*>(map);
  port.partition_size = static_cast<uint32_t>(partitionBytes);
  port.block_size = block;
  port.sector_size = sector;
  port.backup.assign(backupBytes, 0xFF);
  const uint32_t perBuffer = sector / block;
  std::vector<uint32_t> bck(static_cast<size_t>(buffers) * perBuffer);
  for (size_t k = 0; k < bck.size(); k++) bck[k] = static_cast<uint32_t>(k * block);

  const uint32_t ramStart = BUMP_MAIN_START;
  uint32_t* arena = eng_ptr<uint32_t>(ramStart);
  arena_fill(arena, ram / 4);

  static uint16_t name[8] = {'I', 'T', '_', 'B', 'O', 'O', 'T', 0};
  uint32_t resultAddress = 0, resultSize = 0, id = 0;
  UpdatePartitionEntry entry{};
  UpdateParams params{};
  if (package) {
    entry.name = name;
    entry.name2 = name;
    entry.sector_size = block;
    entry.block_size = block;
    entry.size = port.partition_size;
    entry.kind = PARTITION_KIND_IMAGE;
    entry.rom_type = 4;
    entry.compression_type = 2;
    params.op = op;
    params.ram_start = ramStart;
    params.ram_size = ram;
    params.num_buff = buffers;
    params.bckbuffer = bck.data();
    params.partition_count = 1;
    params.partitions = &entry;
    params.result_address = &resultAddress;
    params.result_size = &resultSize;
    params.id_list = &id;
    params.id_count = 1;
    params.kind = 1;
    params.user_data = &port;
  }
  const auto t0 = std::chrono::steady_clock::now();
  EngineError r;
  if (package) {
    r = installer_entry(&params);
  } else {
    PortUserData = &port;
    PortVariant = PORT_VARIANT_SERVED;
    DeltaBaseOffset = 0;
    EngineModeFlags = op == OP_DRY_RUN ? MODE_NO_FLASH_WRITES : 0;
    wdxG.flags = 0;
    const uint32_t zeros[3] = {0, 0, 0};
    r = update_image(&port, 0, port.partition_size, ramStart, ram, 0, 0, bck.data(), buffers, op, 12, zeros);
    if (r == 0 && op == OP_SCOUT_SAVE)
      r = update_image(&port, 0, port.partition_size, ramStart, ram, 0, 0, bck.data(), buffers, OP_RUN_SAVED, 12,
                       zeros);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  uint32_t written = 0, writes = 0, most = 0;
  for (uint32_t n : port.sector_writes) {
    written += n != 0;
    writes += n;
    most = n > most ? n : most;
  }
  std::printf("%s, Op %u%s: %s 0x%08x (%s)\n", package ? "deployment package" : "image delta", op,
              op == OP_SCOUT_SAVE ? " then Op 100" : "", r ? "failed with" : "done,", r, engine_error_name(r));
  std::printf("arena high-water %u of %u bytes\n", arena_high_water(arena, ram / 4), ram);
  std::printf("flash writes: %u target sectors written, %.2f block writes per sector written (at most %u), %u backup "
              "block writes, %.2f writes per target sector in all\n",
              written, written ? double(writes) / written : 0.0, most, port.backup_writes,
              written ? double(writes + port.backup_writes) / written : 0.0);
  std::printf("engine time %.6f s\n", seconds);

  munmap(map, partitionBytes);
  if (r == 0 && (op == OP_UPDATE || op == OP_NO_SCOUT || op == OP_SCOUT_SAVE) && ftruncate(fd, newSize) != 0) {
    close(fd);
    return bad_input(std::string("cannot cut ") + argv[3]);
  }
  close(fd);
  if (r) {
    std::fprintf(stderr, "fota-apply: engine failed with 0x%08x (%s)\n", r, engine_error_name(r));
    return 1;
  }
  return 0;
}
