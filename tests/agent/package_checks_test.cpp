// SHA-1, the signature check against the simulated boot loader (packages
// signed by fotapack), the version XML rules and the lent allocator.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <optional>

#include "agent/package_reader.h"
#include "agent/security_services.h"
#include "agent/sha1.h"
#include "agent/signature_check.h"
#include "agent/version_check.h"
#include "board/unitstore/unit_store.h"
#include "sim/bootloader/bootloader_model.h"
#include "sim/core/sim_bus.h"
#include "sim/core/sim_memory.h"
#include "sim/core/sim_models.h"
#include "tests/agent/agent_world.h"
#include "tests/support/package_component.h"
#include "tools/fotapack/fotapack.h"

namespace {

// Two lower-case digits per byte, leading zero kept, so the result compares directly with the
// digest strings below.
std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// The 56-character text leaves no room for the end mark and the 8-byte length in its 64-byte block
// (56 + 1 + 8 = 65), so the padding spills into a second one. The million bytes run through many
// blocks in one call.
TEST(Sha1, KnownDigests) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    uint8_t d[20];
    sha1_hash(reinterpret_cast<const uint8_t*>(c.text.data()), static_cast<uint32_t>(c.text.size()), d);
    EXPECT_EQ(hex(d, 20), c.digest) << c.text.size();
  }
}

TEST(Sha1, AgreesWithOpenSslAcrossBlockBoundaries) {
  std::vector<uint8_t> data(300);
  // The factor 37 is odd, so the pattern (11, 48, 85, ...) repeats only after 256 bytes. No two
  // 64-byte blocks of the buffer's first 256 bytes are alike, and a block skipped or taken twice
  // changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  // Lengths 0 to 300 cross the block ends at 64, 128, 192 and 256, and also the lengths from which
  // the padding needs a further block, such as 55 to 56.
  for (uint32_t n = 0; n <= data.size(); ++n) {
    uint8_t ours[20], theirs[20];
    unsigned int len = 0;
    sha1_hash(data.data(), n, ours);
    EVP_Digest(data.data(), n, theirs, &len, EVP_sha1(), nullptr);
    ASSERT_EQ(hex(ours, 20), hex(theirs, 20)) << n;
  }
}

// ---- signature ----

constexpr uint32_t kCacheFirst = 100;

// At file scope because start_board() passes its address to the models, which must stay valid
// after that function returns.
SimBoardConfig g_config;

// Starts each run from a reset bus and fresh memory, then installs the models. The settings are
// copied before that, since the context handed to the models points at them.
void start_board(const std::map<std::string, std::string>& settings) {
  g_config.values = settings;
  // A case that brings its own public key keeps it; the others get the test key.
  if (!g_config.values.count("bootloader.public_key")) g_config.values["bootloader.public_key"] = FOTA_TEST_PUB;
  sim_bus_reset();
  sim_memory_init();
  SimBoardContext ctx{nullptr, &g_config};
  sim_install_models(ctx);
}

// The component sizes are part of the contract with the fault cases: the first delta takes bytes 0
// to 499 of the delta area and the external one starts at 500, which is where the "external delta
// byte" case aims. Change them and those offsets hit something else.
fotapack::Spec signed_spec(uint32_t layout, const char* key = FOTA_TEST_KEY) {
  fotapack::Spec s;
  s.layout = layout;
  s.components = {package_component(2, std::vector<uint8_t>(500, 0xA2), 0x5000), package_component(6, std::vector<uint8_t>(40, 0xE6))};
  s.pre_xml = {1, 2, 3, 4};
  s.version_xml = fotapack::version_xml("SW1", "EU", "R2");
  s.post_xml = {7, 7, 7};
  s.private_key_pem = key;
  return s;
}

// Checks the 20 blocks that check_signature() gives to the partition. A block entry counts as
// content whatever its bytes are, so an erased block must be gone from the map.
bool cache_empty(const BootReport& r) {
  for (const auto& [block, bytes] : r.flash.blocks)
    if (block >= kCacheFirst && block < kCacheFirst + 20) return false;
  return true;
}

struct SignatureRun {
  // Both results start at 1, which is neither the 0 of a good check nor the -1 of a bad one, so a
  // run that ends before the check cannot look like either.
  int32_t result = 1;
  int32_t second = 1;
  uint32_t pending = 0;
  SimBootloaderStats stats{};
  BootReport report;
};

// Boots a fresh board, puts the image into cache and checks it twice in one run. Everything the
// tests look at is copied into `out`, and the flash left behind comes in the report.
SignatureRun check_signature(const std::vector<uint8_t>& image, const std::map<std::string, std::string>& settings = {}) {
  start_board(settings);
  World w = fresh_world();
  w.flash.partitions = {{"cache", kCacheFirst, 20}};
  flash_put(w.flash, kCacheFirst, image);
  SignatureRun out;
  // Preset to a value the good case has to change to 0 and the bad cases have to leave alone.
  package_signature_pending = 0xFFFFFFFF;
  out.report = run_in_process(w, [&] {
    unit_store_open();
    PackageInfo info;
    RadioUpdateHeader header;
    // A failing ASSERT leaves just this lambda; the caller then sees the initial values of `out`.
    ASSERT_NE(package_parse(&info, &header), 0u);
    out.result = verify_package_signature(0xFFFFFCF0, &info, header.layout);
    out.pending = package_signature_pending;
    // Taken between the two checks, so these counters describe the first one alone.
    out.stats = sim_bootloader_stats();
    out.second = verify_package_signature(0xFFFFFCF0, &info, header.layout);
  });
  return out;
}

TEST(Signature, GoodInEachLayoutOnceAndNoMore) {
  for (uint32_t layout : {0u, 1u}) {
    const SignatureRun r = check_signature(fotapack::build(signed_spec(layout)).image);
    EXPECT_EQ(r.result, 0) << layout;
    EXPECT_EQ(r.pending, 0u);
    EXPECT_EQ(r.stats.verify_calls, 1u);
    EXPECT_EQ(r.stats.last_digest_length, 20u);
    EXPECT_EQ(r.stats.registrations, 3u);
    // The second check passes without the boot loader.
    EXPECT_EQ(r.second, 0);
    // Reads the live counter, which also covers the second check; r.stats was copied before it.
    EXPECT_EQ(sim_bootloader_stats().verify_calls, 1u);
    EXPECT_FALSE(cache_empty(r.report));
    EXPECT_EQ(r.report.status(), 0xFFFFFFFEu);
  }
}

// `patch` changes the built package and may be null, in which case the image is good and the boot
// loader settings alone make the check fail.
struct BadCase {
  const char* name;
  uint32_t layout;
  std::function<void(fotapack::Package&)> patch;
  std::map<std::string, std::string> settings;
};

TEST(Signature, EachFaultIsABadSignatureEnd) {
  // Turns a function that finds an offset in the layout into a patch that toggles the lowest bit
  // of the byte there. `where` is a plain function pointer, so the lambdas passed in cannot
  // capture anything.
  auto flip = [](uint32_t (*where)(const fotapack::Layout&)) {
    return [where](fotapack::Package& p) { p.image[where(p.layout)] ^= 0x01; };
  };
  const BadCase cases[] = {
      {"wrong key", 0, [](fotapack::Package& p) { p = fotapack::build(signed_spec(0, FOTA_OTHER_KEY)); }, {}},
      {"wrong key, layout 1", 1, [](fotapack::Package& p) { p = fotapack::build(signed_spec(1, FOTA_OTHER_KEY)); }, {}},
      // The target size of the first entry: the table still reads.
      {"table byte", 0, flip([](const fotapack::Layout& l) { return l.table + 20 + 8; }), {}},
      {"delta byte", 0, flip([](const fotapack::Layout& l) { return l.deltas + 17; }), {}},
      {"external delta byte", 0, flip([](const fotapack::Layout& l) { return l.deltas + 500 + 3; }), {}},
      {"pre-XML byte", 0, flip([](const fotapack::Layout& l) { return l.pre_xml + 1; }), {}},
      {"version XML byte", 0, flip([](const fotapack::Layout& l) { return l.version_xml + 2; }), {}},
      {"post-XML byte", 0, flip([](const fotapack::Layout& l) { return l.post_xml; }), {}},
      {"signature byte", 0, flip([](const fotapack::Layout& l) { return l.signature + 9; }), {}},
      {"table byte, layout 1", 1, flip([](const fotapack::Layout& l) { return l.table + 20 + 8; }), {}},
      {"delta byte, layout 1", 1, flip([](const fotapack::Layout& l) { return l.deltas + 499; }), {}},
      {"signature byte, layout 1", 1, flip([](const fotapack::Layout& l) { return l.signature; }), {}},
      {"no tag-4 record", 0, nullptr, {{"bootloader.security_record", "0"}}},
      {"verify routine at 0x100000", 0, nullptr, {{"bootloader.verify_addr", "0x100000"}}},
      {"block beyond the boot loader's area", 0, nullptr, {{"bootloader.record_pointer", "0x7FCF0"}}},
      {"record pointer above 0x7FCFF", 0, nullptr, {{"bootloader.record_pointer", "0x7FD00"}}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because a patch works in place or even replaces the whole package,
    // as the wrong-key cases do.
    fotapack::Package pkg = fotapack::build(signed_spec(c.layout));
    if (c.patch) c.patch(pkg);
    const SignatureRun r = check_signature(pkg.image, c.settings);
    // A bad signature has to show in several places at once: the result, the untouched pending
    // word, the stored status, an emptied cache and the console line. Checking the result alone
    // would miss a package left in cache.
    EXPECT_EQ(r.result, -1) << c.name;
    EXPECT_EQ(r.pending, 0xFFFFFFFFu) << c.name;
    EXPECT_EQ(r.report.status(), 0xFFFFFC30u) << c.name;
    EXPECT_TRUE(cache_empty(r.report)) << c.name;
    EXPECT_NE(r.report.console.find("do_fota_error_end\n"), std::string::npos) << c.name;
  }
}

TEST(Signature, Layout1LeavesTheVersionXmlUnsigned) {
  fotapack::Package pkg = fotapack::build(signed_spec(1));
  // The same kind of change in layout 0 is the "version XML byte" case above, and there the check
  // fails.
  pkg.image[pkg.layout.version_xml + 3] ^= 0x20;
  EXPECT_EQ(check_signature(pkg.image).result, 0);
}

TEST(Signature, RegistrationRoutinesAboveTheLimitAreSkipped) {
  const SignatureRun r =
      check_signature(fotapack::build(signed_spec(0)).image, {{"bootloader.register_addr", "0x100000"}});
  // Losing the registration routines does not fail the check; it just brings the count from 3 in
  // the good case down to 0. The verify routine at the same address does fail it.
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.stats.registrations, 0u);
}

// ---- version XML ----

std::string xml(const std::string& sw, const std::string& variant, const std::string& rev) {
  return fotapack::version_xml(sw, variant, rev);
}

// The output buffers hold 64 bytes with the NUL, so 63 characters are the longest text. For the
// QSD the underscore counts too: 31 + 1 + 31 = 63 fits, 32 + 1 + 31 = 64 is refused. A null
// expectation means the text is not compared.
TEST(VersionXml, ParseRules) {
  const struct {
    const char* name;
    std::string text;
    int32_t result;
    const char* sw;
    const char* qsd;
  } cases[] = {
      {"variant and second revision", xml("ABC", "EU", "R2"), 0, "ABC", "EU_R2"},
      {"no variant",
       "<source><software><revision>A</revision></software><customization><revision>R</revision>"
       "</customization></source>",
       -1, "", ""},
      {"one revision only",
       "<source><software><revision>A</revision></software><customization><variant>E</variant>"
       "</customization></source>",
       -1, "", ""},
      {"tags out of order",
       "<software><revision>A</revision></software><source><customization><variant>E</variant>"
       "<revision>R</revision></customization>",
       -1, "", ""},
      {"no closing customization",
       "<source><software><revision>A</revision></software><customization><variant>E</variant>"
       "<revision>R</revision>",
       -1, "", ""},
      {"63-character SW", xml(std::string(63, 's'), "E", "R"), 0, nullptr, "E_R"},
      {"64-character SW", xml(std::string(64, 's'), "E", "R"), -1, "", ""},
      {"QSD parts of 62", xml("A", std::string(31, 'v'), std::string(31, 'r')), 0, "A", nullptr},
      {"QSD parts of 63", xml("A", std::string(32, 'v'), std::string(31, 'r')), -1, "", ""},
      {"empty texts", xml("", "", ""), 0, "", "_"},
  };
  for (const auto& c : cases) {
    char sw[64], qsd[64];
    // Filled with a non-zero byte so that the zero expected at index 63 must come from the parser,
    // even after a short text such as "ABC".
    std::memset(sw, 0x55, sizeof sw);
    std::memset(qsd, 0x55, sizeof qsd);
    EXPECT_EQ(parse_version_xml(c.text.c_str(), sw, qsd), c.result) << c.name;
    // After a refusal the contents of the buffers are not looked at.
    if (c.result != 0) continue;
    EXPECT_EQ(sw[63], 0) << c.name;
    EXPECT_EQ(qsd[63], 0) << c.name;
    if (c.sw) {
      EXPECT_STREQ(sw, c.sw) << c.name;
    }
    if (c.qsd) {
      EXPECT_STREQ(qsd, c.qsd) << c.name;
    }
  }
}

struct VersionCase {
  const char* name;
  std::string package_sw, variant, revision;
  std::optional<std::string> phone_sw, phone_qsd;  // nullopt: unit absent
  // Not compared when `fatal` is set, since check_versions() does not come back then.
  int32_t result;
  bool fatal;
};

// The comparison skips the first ten characters of the phone's SW text: "0123456789ABC" matches
// package "ABC". A phone text of just those ten is a mismatch even for an empty package version.
// "_private" on either side makes it a match without comparing.
TEST(VersionCheck, Rules) {
  start_board({});  // the bump windows lie in the simulated RAM
  const VersionCase cases[] = {
      {"match after ten characters", "ABC", "EU", "R2", "0123456789ABC", "EU_R2", 0, false},
      {"QSD differs", "ABC", "EU", "R2", "0123456789ABC", "EU_R3", -1, false},
      {"SW differs", "ABD", "EU", "R2", "0123456789ABC", "EU_R2", -1, false},
      {"phone SW of exactly ten characters", "", "EU", "R2", "0123456789", "EU_R2", -1, false},
      {"package _private, units not read", "X_private", "EU", "R2", std::nullopt, std::nullopt, 0, false},
      {"phone _private", "anything", "EU", "R2", "dev_private", "other", 0, false},
      {"units unreadable", "ABC", "EU", "R2", std::nullopt, std::nullopt, 0, true},
      {"phone text of 64 bytes without its NUL", "ABC", "EU", "R2", "0123456789" + std::string(54, 'q'), "EU_R2",
       0, true},
      {"phone text of 63 characters", std::string(53, 'q'), "EU", "R2", "0123456789" + std::string(53, 'q'),
       "EU_R2", 0, false},
  };
  for (const auto& c : cases) {
    World w = fresh_world();
    // Removed first, so that nullopt means an absent unit whatever fresh_world() has put there.
    w.units.erase(2202);
    w.units.erase(2205);
    // Stored without a NUL, so the reader has to end the text itself. That works up to 63
    // characters; the case with 64 leaves no room and ends fatally.
    if (c.phone_sw) w.units[2202] = std::vector<uint8_t>(c.phone_sw->begin(), c.phone_sw->end());
    if (c.phone_qsd) w.units[2205] = std::vector<uint8_t>(c.phone_qsd->begin(), c.phone_qsd->end());
    const std::string text = xml(c.package_sw, c.variant, c.revision);
    int32_t r = 99;
    const BootReport rep = run_in_process(w, [&] {
      unit_store_open();
      r = check_versions(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    });
    if (c.fatal) {
      EXPECT_EQ(rep.end, BootEnd::HARD_RESET) << c.name;
      EXPECT_EQ(rep.fatal_code(), 0x800010u) << c.name;
      continue;
    }
    EXPECT_EQ(rep.end, BootEnd::RETURNED) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_NE(rep.console.find("PKG SW Version: " + c.package_sw + "\n"), std::string::npos) << c.name;
    EXPECT_NE(rep.console.find("PKG QSD Version: " + c.variant + "_" + c.revision + "\n"), std::string::npos);
    // A private package version settles the matter before the phone's units are read, so their
    // console line must be missing exactly in that case.
    const bool read_units = c.package_sw.find("_private") == std::string::npos;
    EXPECT_EQ(rep.console.find("KV  SW Version: ") != std::string::npos, read_units) << c.name;
  }
}

TEST(VersionCheck, OversizedOrUnparsableXmlIsAMismatch) {
  start_board({});
  std::string big = xml("ABC", "EU", "R2");
  // Padding with spaces leaves the XML itself well-formed; being one byte over the limit is the
  // one thing wrong with it.
  big.resize(VERSION_XML_MAX_BYTES + 1, ' ');
  const std::string bad = "<source>";
  // The cast gives both list elements the same type, which the braced list needs: `&big` alone
  // would be a pointer to a non-const string.
  for (const std::string* text : {static_cast<const std::string*>(&big), &bad}) {
    int32_t r = 0;
    run_in_process(fresh_world(), [&] {
      unit_store_open();
      r = check_versions(reinterpret_cast<const uint8_t*>(text->data()), static_cast<uint32_t>(text->size()));
    });
    EXPECT_EQ(r, -1);
  }
}

// ---- the allocator lent to the boot loader ----

TEST(AgentRealloc, CopiesExactlyTheOldContents) {
  start_board({});
  run_in_process(World{}, [] {
    auto* a = static_cast<uint8_t*>(agent_alloc(40));
    ASSERT_NE(a, nullptr);
    // Values 1 to 40, none of them zero, so copied bytes differ from the zeros expected behind
    // them.
    for (int i = 0; i < 40; ++i) a[i] = static_cast<uint8_t>(i + 1);
    auto* b = static_cast<uint8_t*>(agent_realloc(a, 100));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(b[i], i + 1);
    // The grown part must read as zero, which shows that the copy stops at the old size of 40
    // instead of taking 100 bytes from the old block.
    for (int i = 40; i < 100; ++i) EXPECT_EQ(b[i], 0);
    // When shrinking, the copy is bounded by the new size instead.
    auto* c = static_cast<uint8_t*>(agent_realloc(b, 8));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c[i], i + 1);
    // Size 0 yields no block, while a null pointer with a size, tested last, acts as a plain
    // allocation.
    EXPECT_EQ(agent_realloc(c, 0), nullptr);
    uint8_t foreign[16];
    EXPECT_EQ(agent_realloc(foreign, 32), nullptr);  // not ours: refused
    EXPECT_NE(agent_realloc(nullptr, 16), nullptr);
  });
}

}  // namespace
