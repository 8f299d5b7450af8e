// demo-wrap [--zlib] PAYLOAD OUT: writes OUT as the ELF file the handset's
// partitions hold (the agent sizes every image but "amss_fs" from its ELF
// header), carrying PAYLOAD as its one loadable segment: a 52-byte ELF32
// little-endian ARM header, one PT_LOAD program header behind it, zeros up
// to kPayloadOffset, then the payload to the end of the file. With --zlib
// the payload is first compressed into one zlib stream (system zlib, level
// 9). Bad input: one line on stderr and exit 1 (2 for a usage error).
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/cli_input.h"

namespace {

constexpr uint32_t kPayloadOffset = 4096;
constexpr uint32_t kLoadAddress = 0x10000000;

void put16(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  (*b)[at] = uint8_t(v), (*b)[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*b)[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> elf_with_segment(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(kPayloadOffset, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* little-endian */, 1 /* version */};
  std::copy(ident, ident + sizeof ident, out.begin());
  put16(&out, 16, 2);        // e_type: executable
  put16(&out, 18, 40);       // e_machine: ARM
  put32(&out, 20, 1);        // e_version
  put32(&out, 24, kLoadAddress);  // e_entry
  put32(&out, 28, 52);       // e_phoff
  put32(&out, 32, 0);        // e_shoff: no section headers
  put32(&out, 36, 0x05000000);  // e_flags: EABI 5
  put16(&out, 40, 52);       // e_ehsize
  put16(&out, 42, 32);       // e_phentsize
  put16(&out, 44, 1);        // e_phnum
  put16(&out, 46, 40);       // e_shentsize
  // Program header 0: the payload, loaded as it stands.
  const auto size = static_cast<uint32_t>(payload.size());
  put32(&out, 52, 1);                // p_type: PT_LOAD
  put32(&out, 56, kPayloadOffset);   // p_offset
  put32(&out, 60, kLoadAddress);     // p_vaddr
  put32(&out, 64, kLoadAddress);     // p_paddr
  put32(&out, 68, size);             // p_filesz
  put32(&out, 72, size);             // p_memsz
  put32(&out, 76, 5);                // p_flags: read, execute
  put32(&out, 80, kPayloadOffset);   // p_align
  out.resize(kPayloadOffset + payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + kPayloadOffset);
  return out;
}

bool zlib_stream(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  uLongf length = compressBound(static_cast<uLong>(in.size()));
  out->resize(length);
  if (compress2(out->data(), &length, in.data(), static_cast<uLong>(in.size()), 9) != Z_OK) return false;
  out->resize(length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool zlib = false;
  if (!args.empty() && args[0] == "--zlib") {
    zlib = true;
    args.erase(args.begin());
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: demo-wrap [--zlib] PAYLOAD OUT\n");
    return 2;
  }
  std::vector<uint8_t> payload;
  std::string why;
  if (!tool_cli::read_file(args[0], &payload, &why)) {
    std::fprintf(stderr, "demo-wrap: %s\n", why.c_str());
    return 1;
  }
  if (payload.size() > 0x7FFFFFFFu - kPayloadOffset) {
    std::fprintf(stderr, "demo-wrap: %s is too large for an image\n", args[0].c_str());
    return 1;
  }
  if (zlib) {
    std::vector<uint8_t> stream;
    if (!zlib_stream(payload, &stream)) {
      std::fprintf(stderr, "demo-wrap: zlib cannot compress %s\n", args[0].c_str());
      return 1;
    }
    payload.swap(stream);
  }
  if (!tool_cli::write_file(args[1], elf_with_segment(payload), &why)) {
    std::fprintf(stderr, "demo-wrap: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
