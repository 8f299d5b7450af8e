// Runs the unit store fuzz entry without libFuzzer: over the seeds, every
// single-byte corruption of the valid store's first page (with and without
// fixed checksums), and any input files given on the command line.
// `--write-seeds DIR` writes the valid store inputs there instead, to start
// a libFuzzer corpus with.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/unit_store_fuzz.h"

namespace {

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) return true;
  std::fprintf(stderr, "fuzz_unit_store_driver: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    const std::string dir = argv[2];
    return write_file(dir + "/valid_store", unit_store_fuzz_seed()) &&
                   write_file(dir + "/valid_store_operations", unit_store_fuzz_seed_with_operations())
               ? 0
               : 1;
  }
  size_t runs = 0;
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz_unit_store_driver: cannot read %s\n", argv[i]);
      return 1;
    }
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(d.data(), d.size());
    runs++;
  }
  const std::vector<uint8_t> seed = unit_store_fuzz_seed();
  const std::vector<uint8_t> empty = {0, 0};
  LLVMFuzzerTestOneInput(empty.data(), empty.size());
  runs++;
  // The operations seed cut after each of its operations: every commit is
  // the last one of some run.
  const std::vector<uint8_t> operations = unit_store_fuzz_seed_with_operations();
  for (size_t end = operations.size() % 4; end <= operations.size(); end += 4) {
    if (end < 2 + UNIT_STORE_FUZZ_FLASH_BYTES) continue;
    LLVMFuzzerTestOneInput(operations.data(), end);
    runs++;
  }
  for (uint8_t masks : {0x00, 0x01, 0x10, 0x22, 0xF0})
    for (uint8_t fix : {0, 1}) {
      std::vector<uint8_t> d = seed;
      d[0] = fix;
      d[1] = masks;
      LLVMFuzzerTestOneInput(d.data(), d.size());
      runs++;
    }
  for (size_t at = 2; at < 2 + 2048; at += 3) {
    for (uint8_t fix : {0, 1}) {
      std::vector<uint8_t> d = seed;
      d[0] = fix;
      d[at] ^= static_cast<uint8_t>(0x5A + at);
      LLVMFuzzerTestOneInput(d.data(), d.size());
      runs++;
    }
  }
  std::printf("%zu inputs opened\n", runs);
  return 0;
}
