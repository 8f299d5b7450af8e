/*
 * Brings the NAND driver and the unit store's RAM state to a just-booted condition, and builds or
 * reads store contents for tests. The flash outlives a boot, so a test can write blocks, boot
 * again and see what the store makes of them. Failures in boot and block programming throw, while
 * formatting returns -1.
 */
#include "tests/support/kv_fixture.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "board/nand/nand_driver.h"
#include "board/unitstore/kv_port.h"
#include "board/unitstore/unit_store.h"
#include "board/unitstore/unit_store_core.h"
#include "tests/support/fake_bump.h"
#include "tests/support/nand_fixture.h"

void kv_fixture_boot(const SimNandFaultPlan* plan) {
  nand_fixture_reinstall(plan);
  kv_fixture_power_on();
}

// Expects the NAND model to be on the bus already, since nand_init runs here. The store's state is
// zeroed together with the allocator's rewind, so it keeps no pointers into memory that will be
// handed out again.
void kv_fixture_power_on() {
  nand_device = NandDevice{};
  nand_geometry = NandGeometry{};
  if (nand_init() != 0) throw std::runtime_error("nand_init failed");
  nand_fixture_default_partitions();
  unit_store = UnitStore{};
  unit_store_session = UnitStoreSession{};
  kv_port_state = KvPortState{};
  fake_bump_reset();
}

void kv_fixture_new_chip(const std::vector<uint32_t>& factory_bad) {
  sim_nand_attach_private(1, 24, factory_bad);
  kv_fixture_boot();
}

int32_t kv_fixture_format(uint8_t type) {
  kv_port_find_partition();
  UnitStoreGeometry g{};
  if (!kv_port_geometry(&g)) return -1;
  const UnitStoreCallbacks cb = {kv_port_read, kv_port_write, kv_port_erase, kv_port_is_bad, kv_port_alloc, kv_port_free};
  if (kv_configure(&cb, g.base, g.block_size, g.block_count) != KV_OK) return -1;
  const UnitStoreStatus s = kv_open(2, KV_MODE_READ | KV_MODE_BUFFERED);
  // KV_ERR_NOT_OPEN is let through so that an area that did not open can still be formatted; other
  // errors end the attempt.
  if (s != KV_OK && s != KV_ERR_NOT_OPEN) return -1;
  if (kv_format(type) != KV_OK) return -1;
  kv_close();
  return 0;
}

std::vector<uint8_t> kv_build_block(uint8_t type, uint8_t sequence, uint8_t area, uint8_t used_code,
                                    const std::vector<KvTestUnit>& units) {
  // Code 1 gives 4096 bytes and code 63 gives 131072; larger codes are capped there.
  const uint32_t used = used_code == 255 ? 131072 : std::min<uint32_t>((used_code + 1u) * 2048u, 131072);
  std::vector<uint8_t> b(used, 0xFF);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x3BF8E9C1);
  b[8] = type;
  b[9] = sequence;
  b[10] = area;
  b[11] = used_code;
  size_t at = 12;
  for (const KvTestUnit& u : units) {
    put(at, u.id);
    put(at + 4, static_cast<uint32_t>(u.data.size()));
    put(at + 8, 0x3BF8E9C1);
    std::memcpy(&b.at(at + 16), u.data.data(), u.data.size());
    // Each unit takes a 16-byte header plus its data padded to 4 bytes, so 5 data bytes advance by
    // 24. Header bytes 12 to 15 stay 0xFF.
    at += 16 + ((u.data.size() + 3) & ~size_t(3));
  }
  // Computed last because it covers everything from byte 8 to the used size.
  put(4, static_cast<uint32_t>(adler32(1, b.data() + 8, static_cast<uInt>(used - 8))));
  return b;
}

void kv_put_block(uint32_t index, const std::vector<uint8_t>& image) {
  const RawPartition* kv = raw_partition_find("kv");
  const uint32_t block = kv->first_block + index;
  if (nand_erase_block(kv, block) != NAND_OK) throw std::runtime_error("erase failed");
  for (size_t off = 0; off < image.size(); off += 2048) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(2048, image.size() - off));
    // Pages are numbered across the chip, 64 to a block: index 2 of the default "kv" is block 10,
    // and offset 4096 lands on page 642.
    if (nand_write_page_verified(kv, image.data() + off, block * 64 + static_cast<uint32_t>(off / 2048), n) != NAND_OK)
      throw std::runtime_error("program failed");
  }
}

std::map<uint32_t, std::vector<uint8_t>> kv_read_all(const std::vector<uint32_t>& ids) {
  std::map<uint32_t, std::vector<uint8_t>> out;
  for (uint32_t id : ids) {
    uint32_t size = 0;
    // Ids that are not present or fail to read are left out of the map, so they differ from a unit
    // of size 0.
    if (unit_store_probe(id, &size) != UNIT_PROBE_PRESENT) continue;
    std::vector<uint8_t> v(size);
    if (unit_store_read(id, v.data(), size)) out[id] = v;
  }
  return out;
}

// Repeatable filler: the same seed gives the same bytes, and a shorter run is a prefix of a longer
// one.
std::vector<uint8_t> kv_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed * 2654435761u + 12345;
  for (auto& x : v) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    x = static_cast<uint8_t>(s);
  }
  return v;
}
