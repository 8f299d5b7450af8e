// A handset partition, its UpdateParams as the agent fills them, and a
// deployment package from the builder, over the engine's test port.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/image/wdxg.h"
#include "engine/installer/deployment_package.h"
#include "engine/installer/installer.h"
#include "engine/installer/port_layer.h"
#include "tests/engine_support/image_core_standin.h"
#include "tests/engine_support/test_port.h"
#include "tools/dp_builder/dp_builder.h"
#if !defined(ENGINE_IMAGE_STANDIN)
#include "tools/delta_builder/delta_builder.h"
#endif

namespace engine_test {

// A 100-byte image delta head: only what the installer reads of it.
inline std::vector<uint8_t> image_delta_head(uint32_t flags2 = 0) {
  // Each put stores a little-endian word by word index: put(1, 100) sets bytes 4 to 7 to 64 00 00
  // 00. Words not put stay zero, among them word 0, where a test that passes this head as a bare
  // delta has to store the CRC-32 itself.
  std::vector<uint8_t> d(100, 0);
  auto put = [&](size_t word, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[4 * word + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(1, 100);      // deltaSize
  put(2, 62300);    // version
  put(3, 62250);    // scoutVersion
  put(6, 2);        // numBuffers
  put(9, flags2);
  put(13, 0x3000);  // newSize
  put(14, 0x1000);  // sector size
  put(16, 0x10000); // ramNeeded
  return d;
}

// The buffer has 256 units and starts zeroed, so a name of up to 255 characters keeps its
// terminator; a longer one must not be passed. The cast through uint8_t stops a byte such as 0x80
// from being sign-extended to 0xFF80.
inline std::vector<uint16_t> utf16(const std::string& s) {
  std::vector<uint16_t> u(256, 0);
  for (size_t i = 0; i < s.size(); ++i) u[i] = static_cast<uint8_t>(s[i]);
  return u;
}

class InstallerFixture : public ::testing::TestWithParam<ReadModel> {
 protected:
  void SetUp() override {
    // The port is reset before anything is set on it, so that the settings below belong to this
    // test alone.
    reset_port(0x800000);
    TestPort& p = port();
    p.model = GetParam();
    p.block_size = 0x1000;
    p.flash.assign(4 * p.block_size, 0x5A);
    p.backup.assign(2 * p.block_size, 0xFF);
    // The lookup also needs a place for the component's size, which this callback has no way to
    // return, so it ends in a local.
    p.locate = [](uint32_t index, uint32_t* out_offset, const uint32_t* ids, uint32_t n, uint8_t kind) {
      uint32_t size = 0;
      return dp_locate_component(index, out_offset, &size, ids, n, kind);
    };
#if defined(ENGINE_IMAGE_STANDIN)
    image_core().calls.clear();
    image_core().answer = ENGINE_OK;
#endif
    spec.partition_name = "IT_BOOT";
    old_image.resize(0x3000);
    // The product alone would repeat every 256 bytes. The shifted index breaks that up: offset 0
    // gives 0, while offset 0x100 gives 0 ^ 2 = 2.
    for (size_t i = 0; i < old_image.size(); ++i) old_image[i] = static_cast<uint8_t>((i * 131) ^ (i >> 7));
    new_image = old_image;
    // Every third byte from 0x800 up to 0x2400 changes, which touches all three sectors but leaves
    // the head and tail equal. Adding 0x41 modulo 256 cannot give back the same value, so each
    // touched byte really differs.
    for (size_t i = 0x800; i < 0x2400; i += 3) new_image[i] = static_cast<uint8_t>(new_image[i] + 0x41);
    std::copy(old_image.begin(), old_image.end(), p.flash.begin());
#if defined(ENGINE_IMAGE_STANDIN)
    spec.delta = image_delta_head();
#else
    DeltaBuildOptions d;
    // Sector size and buffer count have to agree with what fill_params gives the engine: blocks of
    // 0x1000 bytes and two backup buffers.
    d.sector_size = p.block_size;
    d.num_buffers = 2;
    d.codec = DeltaCodec::LZMA;
    spec.delta = build_delta(old_image, new_image, d);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on an
    // empty delta.
    ASSERT_FALSE(spec.delta.empty());
#endif
    spec.old_size = static_cast<uint32_t>(old_image.size());
    spec.new_size = static_cast<uint32_t>(new_image.size());
    spec.old_sig = dp_builder::crc32_of(old_image.data(), old_image.size());
    spec.new_sig = dp_builder::crc32_of(new_image.data(), new_image.size());
    // The package is built from a finished spec. A test that changes spec later must build and set
    // the package again, or the port keeps serving the old one.
    set_package(dp_builder::build_package(spec));
    fill_params(INSTALLER_OP_UPDATE);
  }

  void set_package(std::vector<uint8_t> pkg) { port().delta = std::move(pkg); }

  // The agent's block: one image partition of 4 blocks, two backup
  // buffers at 0 and B, selection {0}, count 1, kind 1.
  void fill_params(uint32_t op) {
    const uint32_t b = port().block_size;
    // The parameter block holds bare pointers into name, backups, entries and id_list, so these
    // are members that outlive the call.
    name = utf16(handset_name);
    backups[0] = 0;
    backups[1] = b;
    entries.assign(1, UpdatePartitionEntry{});
    UpdatePartitionEntry& e = entries[0];
    e.name = name.data();
    e.name2 = name.data();
    e.sector_size = b;
    e.block_size = b;
    e.start = 0;
    e.size = 4 * b;
    e.kind = PARTITION_KIND_IMAGE;
    e.fs_type = 0;
    e.rom_type = 4;
    e.compression_type = 2;
    params = UpdateParams{};
    params.op = op;
    params.ram_start = port().ram_start;
    params.ram_size = port().ram_size;
    params.num_buff = 2;
    params.bckbuffer = backups;
    params.partition_count = 1;
    params.partitions = entries.data();
    params.result_address = &result_address;
    params.result_size = &result_size;
    id_list[0] = 0;
    params.id_list = id_list;
    params.id_count = 1;
    params.kind = 1;
    params.user_data = &user_data;
  }

  // Whether the last run reached the image core (the real core zeroes its
  // state block and takes the sector size from the delta's head).
  bool core_reached() const {
#if defined(ENGINE_IMAGE_STANDIN)
    return !image_core().calls.empty();
#else
    // This works only because run() zeroes wdxG first; otherwise a sector size left by an earlier
    // run would count as reached.
    return wdxG.sectorSz != 0;
#endif
  }

  EngineError run() {
    begin_run();
#if defined(ENGINE_IMAGE_STANDIN)
    image_core().calls.clear();
#endif
    // A test may push entries after fill_params, which can move the vector's storage and changes
    // its length, so pointer and count are taken again here.
    params.partitions = entries.data();
    params.partition_count = static_cast<uint32_t>(entries.size());
    wdxG = ImageUpdateState{};
    return installer_entry(&params);
  }

  dp_builder::ComponentSpec spec;
  std::vector<uint8_t> old_image, new_image;
  // It has to equal spec.partition_name for the package's component to find this partition.
  std::string handset_name = "IT_BOOT";  // the agent's entry name
  std::vector<uint16_t> name;
  std::vector<UpdatePartitionEntry> entries;
  uint32_t backups[2] = {};
  uint32_t id_list[1] = {};
  // The fill patterns differ from a reported zero, so a test can tell an untouched output from one
  // set to 0. fill_params does not restore them.
  uint32_t result_address = 0xAAAAAAAA, result_size = 0xBBBBBBBB;
  uint32_t user_data = 0;
  UpdateParams params{};
};

}  // namespace engine_test
