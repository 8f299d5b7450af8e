/*
 * Builds a boot loader's record list and service block in simulated memory and registers host
 * functions under the addresses the block holds. Setting up the model reads the configuration,
 * writes the records and then registers the routines. Later verify calls use the key path kept in
 * g_key_path and count themselves in g_stats, which each setup clears.
 */
#include "sim/bootloader/bootloader_model.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "board/platform/host/host_bus.h"
#include "board/platform/memory_map.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_models.h"

namespace {

constexpr uint32_t kDefaultPointer = 0x1000;         // block at pointer + 0x80300
constexpr uint32_t kBlockLength = 0x40;
constexpr uint32_t kSecurityRecordIndex = 3;

SimBootloaderStats g_stats;
std::string g_key_path;

void put32(uint32_t addr, uint32_t v) {
  auto* p = static_cast<uint8_t*>(sim_bus_ptr_of(addr));
  // Stores the low byte first, whatever the host's byte order.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// verify(0, 20, digest, signature length, signature): 0 for a good signature.
uint32_t verify(const uint32_t* args, unsigned count) {
  // Counted before the arguments are tested, so refused calls show up in the statistics too.
  ++g_stats.verify_calls;
  if (count < 5 || args[0] != 0) return 1;
  // Recorded before the length test, so a digest of the wrong length can still be seen there.
  g_stats.last_digest_length = args[1];
  if (args[1] != 20 || g_key_path.empty()) return 1;
  const auto* digest = static_cast<const unsigned char*>(sim_bus_ptr_of(args[2]));
  const auto* sig = static_cast<const unsigned char*>(sim_bus_ptr_of(args[4]));
  FILE* f = std::fopen(g_key_path.c_str(), "r");
  if (!f) return 1;
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return 1;
  // The guards free the key and the context on each return below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The input is already a digest, so nothing is hashed here; naming SHA-1 tells OpenSSL which
  // digest identifier the padded signature must contain.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0)
    return 1;
  // EVP_PKEY_verify gives 1 for a match and 0 or a negative value otherwise, so only 1 may turn
  // into the caller's 0.
  return EVP_PKEY_verify(ctx.get(), sig, args[3], digest, 20) == 1 ? 0 : 1;
}

uint32_t register_routine(const uint32_t*, unsigned) {
  ++g_stats.registrations;
  return 0;
}

}  // namespace

const SimBootloaderStats& sim_bootloader_stats() { return g_stats; }

SIM_MODEL(bootloader) {
  g_stats = {};
  const SimBoardConfig& cfg = *ctx.config;
  g_key_path = cfg.get("bootloader.public_key");
  const auto verify_addr = static_cast<uint32_t>(cfg.get_int("bootloader.verify_addr", 0x90000));
  const auto register_addr = static_cast<uint32_t>(cfg.get_int("bootloader.register_addr", 0x90010));

  // A few records of other kinds, then the security services.
  for (uint32_t i = 0; i < kSecurityRecordIndex; ++i) {
    // A record is three words, 12 bytes: tag, length and pointer. The loop writes tags 1 to 3,
    // which puts the tag-4 record at offset 36.
    put32(BOOT_RECORD_LIST_START + 12 * i, 1 + i);
    put32(BOOT_RECORD_LIST_START + 12 * i + 4, 16);
    put32(BOOT_RECORD_LIST_START + 12 * i + 8, 0x2000 + 0x100 * i);
  }
  const auto pointer = static_cast<uint32_t>(cfg.get_int("bootloader.record_pointer", kDefaultPointer));
  if (cfg.get_int("bootloader.security_record", 1) != 0) {
    const uint32_t rec = BOOT_RECORD_LIST_START + 12 * kSecurityRecordIndex;
    put32(rec, 4);
    put32(rec + 4, kBlockLength);
    put32(rec + 8, pointer);
  }
  // The block's words, as far as they lie inside the boot loader's area.
  const uint32_t block = pointer + 0x80000 + 0x300;
  const uint32_t area_end = BOOT_LOADER_AREA_BASE + BOOT_LOADER_AREA_SIZE;
  // Words that would end past the area are dropped, so a record_pointer setting that is too high
  // leaves the block partly or wholly unwritten. The default pointer puts the block at 0x81300 and
  // word 1 at 0x81304.
  auto put_word = [&](uint32_t index, uint32_t v) {
    if (block + 4 * index + 4 <= area_end) put32(block + 4 * index, v);
  };
  put_word(0, 1);
  put_word(1, verify_addr);
  // Words 6 to 8 hold the registration addresses, by default 0x90010, 0x90020 and 0x90030; the
  // loop at the end must register the same three.
  for (uint32_t i = 0; i < 3; ++i) put_word(6 + i, register_addr + 0x10 * i);
  sim_boot_loader_register(verify_addr, verify);
  for (uint32_t i = 0; i < 3; ++i) sim_boot_loader_register(register_addr + 0x10 * i, register_routine);
}
