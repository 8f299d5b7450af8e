// The package reader over a byte-array "cache", with packages that fotapack
// builds: what it describes for good packages and what it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "agent/package_reader.h"
#include "tests/agent/agent_world.h"
#include "tests/support/package_component.h"
#include "tools/fotapack/fotapack.h"

namespace {

constexpr uint32_t kCacheFirst = 100;
// 40 blocks of 0x20000 bytes make 5 MiB. The "image larger than cache" case claims four bytes more
// than that.
constexpr uint32_t kCacheBlocks = 40;

// A good package that the tests then bend. The deltas of 300, 100 and 64 bytes lie one behind the
// other, so they start at 0, 300 and 400 in the delta area, and the tests use these offsets. The
// signature is filler, since the reader describes it without checking it.
fotapack::Spec base_spec(uint32_t layout) {
  fotapack::Spec s;
  s.layout = layout;
  s.components = {package_component(2, std::vector<uint8_t>(300, 0xA2), 0x5000), package_component(5, std::vector<uint8_t>(100, 0xB5), 0x2000),
                  package_component(6, std::vector<uint8_t>(64, 0xE6))};
  s.pre_xml = {1, 2, 3};
  s.version_xml = fotapack::version_xml("SW1", "EU", "R2");
  s.post_xml = {9, 9};
  s.signature = std::vector<uint8_t>(32, 0x5A);
  return s;
}

World cache_world(const std::vector<uint8_t>& image) {
  World w;
  w.flash.partitions = {{"cache", kCacheFirst, kCacheBlocks}};
  flash_put(w.flash, kCacheFirst, image);
  return w;
}

// A size of 0 means the package was refused; the description then tells nothing.
struct Parsed {
  uint32_t size = 0;
  PackageInfo info{};
  RadioUpdateHeader header{};
};

// The description holds addresses, not copies. Tests read through them after run_in_process() has
// returned, so the loaded image has to stay in memory beyond the run.
Parsed parse(const World& w) {
  Parsed p;
  run_in_process(w, [&] { p.size = package_parse(&p.info, &p.header); });
  return p;
}

Parsed parse(const fotapack::Package& pkg) { return parse(cache_world(pkg.image)); }

// Every address of the description lies inside the image it came from.
void expect_inside(const Parsed& p) {
  // The table starts 36 bytes into the image, so the start of the image follows from its address.
  const uint8_t* image = p.info.table - 36;
  // The order matters: an address below the image would turn into a huge offset in the cast. The
  // sum is taken in 64 bits so that a corrupt size near 4 GiB cannot wrap round and pass.
  auto inside = [&](const uint8_t* a, uint64_t n) {
    return a >= image && static_cast<uint64_t>(a - image) + n <= p.size;
  };
  // A null address stands for a part the package does not have. The version XML is tested without
  // this allowance, because an accepted package must contain one.
  auto check = [&](const uint8_t* a, uint64_t n) {
    if (a) {
      EXPECT_TRUE(inside(a, n));
    }
  };
  for (uint32_t t = 0; t < IMAGE_TYPE_COUNT; ++t) {
    check(p.info.component[t], 16);
    // The delta size is read from the table entry, so it can be asked for only when the component
    // is present.
    if (p.info.component[t]) check(p.info.delta[t], radio_update_entry(p.info.component[t]).delta_size);
  }
  EXPECT_TRUE(inside(p.info.version_xml, p.info.version_xml_size));
  check(p.info.signature, p.info.signature_size);
  check(p.info.post_xml, p.info.post_xml_size);
  check(p.info.pre_xml, p.info.pre_xml_size);
}

TEST(PackageReader, DescribesLayout0) {
  const auto pkg = fotapack::build(base_spec(0));
  const Parsed p = parse(pkg);
  ASSERT_EQ(p.size, pkg.image.size());
  const uint8_t* image = p.info.table - 36;
  const auto& lay = pkg.layout;
  // The area leaves out the 36 bytes in front of the table and the 4-byte start word at the end.
  EXPECT_EQ(p.info.area_size, pkg.image.size() - 40);
  // Components are found by image type, while their bytes lie in table order: 300 bytes for the
  // first, then 100, then the external one.
  EXPECT_EQ(p.info.delta[IT_AMSS], image + lay.deltas);
  EXPECT_EQ(p.info.delta[IT_BOOT], image + lay.deltas + 300);
  // In layout 0 the external component occupies its bytes and has an address.
  EXPECT_EQ(p.info.delta[IT_EXTERNAL], image + lay.deltas + 400);
  EXPECT_EQ(p.info.delta[IT_UA], nullptr);
  EXPECT_EQ(p.info.component[IT_UA], nullptr);
  EXPECT_EQ(radio_update_entry(p.info.component[IT_AMSS]).target_size, 0x5000u);
  EXPECT_EQ(p.info.pre_xml, image + lay.pre_xml);
  EXPECT_EQ(p.info.pre_xml_size, 3u);
  EXPECT_EQ(p.info.version_xml, image + lay.version_xml);
  EXPECT_EQ(p.info.post_xml, image + lay.post_xml);
  EXPECT_EQ(p.info.post_xml_size, 2u);
  EXPECT_EQ(p.info.signature, image + lay.signature);
  EXPECT_EQ(p.info.signature_size, 32u);
  EXPECT_EQ(p.info.start_word, 0xFFFFFCF0u);
  EXPECT_EQ(p.header.layout, 0u);
  expect_inside(p);
}

TEST(PackageReader, DescribesLayout1) {
  auto spec = base_spec(1);
  spec.start_word = 0xFFF800F1;
  const auto pkg = fotapack::build(spec);
  const Parsed p = parse(pkg);
  ASSERT_EQ(p.size, pkg.image.size());
  const uint8_t* image = p.info.table - 36;
  // The external component has no bytes and no address here.
  EXPECT_EQ(p.info.delta[IT_EXTERNAL], nullptr);
  EXPECT_NE(p.info.component[IT_EXTERNAL], nullptr);
  EXPECT_EQ(p.info.version_xml, image + pkg.layout.version_xml);
  // Just 300 + 100 bytes of deltas come before the version XML; the 64 external bytes do not count
  // in this layout.
  EXPECT_EQ(pkg.layout.version_xml, pkg.layout.deltas + 400);
  // Layout 1 keeps its signature in the post-XML fields.
  EXPECT_EQ(p.info.post_xml, image + pkg.layout.signature);
  EXPECT_EQ(p.info.post_xml_size, 32u);
  EXPECT_EQ(p.info.signature, nullptr);
  EXPECT_EQ(p.info.signature_size, 0u);
  EXPECT_EQ(p.info.start_word, 0xFFF800F1u);
  expect_inside(p);
}

TEST(PackageReader, ReadsAroundBadBlocksOfCache) {
  auto spec = base_spec(0);
  spec.components[0].delta = std::vector<uint8_t>(300000, 0x42);  // spans three blocks
  const auto pkg = fotapack::build(spec);
  // Built by hand because cache_world() would store the image before a block could be marked bad.
  // With the mark set first, flash_put() lays the image around it, and the reader has to take the
  // same path.
  World w;
  w.flash.partitions = {{"cache", kCacheFirst, kCacheBlocks}};
  w.flash.bad = {kCacheFirst + 1};
  flash_put(w.flash, kCacheFirst, pkg.image);
  const Parsed p = parse(w);
  ASSERT_EQ(p.size, pkg.image.size());
  // Compares the complete image, so a block read twice, left out or taken from the bad position
  // shows up.
  EXPECT_EQ(0, std::memcmp(p.info.table - 36, pkg.image.data(), pkg.image.size()));
}

// `spec` changes the description before the build, `patch` the finished bytes after it. A patch is
// for fields that are set in the built image itself; either one may be null.
struct Refusal {
  const char* name;
  std::function<void(fotapack::Spec&)> spec;
  std::function<void(std::vector<uint8_t>&)> patch;
};

// Little-endian, and without a bounds check: `at` + 4 must lie within the image.
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each case starts from the good layout 0 package and spoils it in one respect, so a refusal can
// be put down to that change. A new case should keep to this, or it may pass because of some other
// fault.
TEST(PackageReader, RefusesMalformedPackages) {
  const Refusal cases[] = {
      {"flag 2", [](auto& s) { s.flag = 2; }, nullptr},
      {"magic", [](auto& s) { s.magic = "MSM-RADIO-UPDATF"; }, nullptr},
      {"header version", [](auto& s) { s.header_version = 0x00010001; }, nullptr},
      {"table version", [](auto& s) { s.table_version = 0x00030000; }, nullptr},
      {"table word 1", [](auto& s) { s.table_word1 = 2; }, nullptr},
      {"table word 2", [](auto& s) { s.table_word2 = 6; }, nullptr},
      {"count 8", [](auto& s) { s.table_count = 8; }, nullptr},
      {"count above its entries", [](auto& s) { s.table_count = 4; }, nullptr},
      {"length off by 4", [](auto& s) { s.table_length = 20 + 16 * 3 + 16; }, nullptr},
      {"two entries of type 3",
       [](auto& s) { s.components = {package_component(3, {1}, 1), package_component(3, {2}, 1)}; }, nullptr},
      {"image type 7", [](auto& s) { s.components[1].image_type = 7; }, nullptr},
      {"delta above 150 MiB", [](auto& s) { s.components[0].delta_size = 0x9600001; }, nullptr},
      {"external delta above 200 MiB", [](auto& s) { s.components[2].delta_size = 0xC800001; }, nullptr},
      {"external with a target size", [](auto& s) { s.components[2].target_size = 1; }, nullptr},
      {"external with a last word", [](auto& s) { s.components[2].last = 1; }, nullptr},
      {"no version XML", [](auto& s) { s.version_xml.clear(); }, nullptr},
      {"layout 0 image component without post-XML", [](auto& s) { s.post_xml.clear(); }, nullptr},
      {"layout 0 without signature", [](auto& s) { s.signature.clear(); }, nullptr},
      {"layout 1 image component without signature",
       [](auto& s) {
         // The base is layout 0, so this case has to switch the layout as well.
         s.layout = 1;
         s.signature.clear();
       },
       nullptr},
      {"area beyond the image", [](auto& s) { s.area_size = 0x100000; }, nullptr},
      {"start word inside the area", nullptr,
       [](auto& b) { set32(b, 28, static_cast<uint32_t>(b.size() - 36)); }},
      {"image size negative", [](auto& s) { s.image_size = 0x80000000; }, nullptr},
      {"image size 0", [](auto& s) { s.image_size = 0; }, nullptr},
      {"image larger than cache", [](auto& s) { s.image_size = kCacheBlocks * 0x20000 + 4; }, nullptr},
      {"300 MiB package", [](auto& s) { s.image_size = 300u << 20; }, nullptr},
      {"delta sizes beyond the area", [](auto& s) { s.components[0].delta_size = 0x9000000; }, nullptr},
      {"region sizes past 32 bits", nullptr,
       [](auto& b) { set32(b, 36 + 20 + 16 * 3, 0xFFFFFFF0); }},  // pre_xml_size
  };
  for (const auto& c : cases) {
    auto spec = base_spec(0);
    if (c.spec) c.spec(spec);
    auto pkg = fotapack::build(spec);
    if (c.patch) c.patch(pkg.image);
    const Parsed p = parse(cache_world(pkg.image));
    // A size of 0 is the whole verdict; the reader gives no reason, so the case name is what
    // identifies a failure.
    EXPECT_EQ(p.size, 0u) << c.name;
  }
}

TEST(PackageReader, EmptyTables) {
  // Count 0: layout 0 needs a signature of at least one byte...
  auto s0 = base_spec(0);
  s0.components.clear();
  // Without an image component, layout 0 can do without the post-XML. With one, clearing it is
  // among the refusals above.
  s0.post_xml.clear();
  EXPECT_NE(parse(fotapack::build(s0)).size, 0u);
  s0.signature.clear();
  EXPECT_EQ(parse(fotapack::build(s0)).size, 0u);
  // ...while layout 1 may end exactly at the area's end, also with only
  // external components.
  auto external = package_component(6, {});
  // Claims 1 MiB of delta while holding no bytes. Layout 1 gives an external component no room in
  // the image, so the claim must not be held against the area size.
  external.delta_size = 0x100000;
  for (std::vector<fotapack::Component> comps :
       {std::vector<fotapack::Component>{}, std::vector<fotapack::Component>{external}}) {
    auto s1 = base_spec(1);
    s1.components = comps;
    s1.signature.clear();
    const Parsed p = parse(fotapack::build(s1));
    EXPECT_NE(p.size, 0u);
    // Layout 1 reports its signature through these fields, so with the signature cleared they have
    // to be null and 0.
    EXPECT_EQ(p.info.post_xml, nullptr);
    EXPECT_EQ(p.info.post_xml_size, 0u);
  }
}

// Any byte of header and table changed to any of a few values: the reader
// accepts or refuses, and whatever it accepts lies inside its image.
TEST(PackageReader, CorruptedHeadAndTableStayInside) {
  const auto pkg = fotapack::build(base_spec(0));
  // Covers the 36 bytes before the table and the complete table. Each byte gets up to three
  // values, and each changed image is parsed in a run of its own.
  const size_t head = 36 + pkg.layout.table_length;
  for (size_t i = 0; i < head; ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      auto image = pkg.image;
      // Writing the value already there would just test the good package again.
      if (image[i] == v) continue;
      image[i] = v;
      const Parsed p = parse(cache_world(image));
      if (p.size) expect_inside(p);
    }
  }
}

TEST(PackageReader, LoadsOnce) {
  const auto pkg = fotapack::build(base_spec(0));
  uint32_t first = 0, second = 1;
  // Both loads happen in one run, since the "already loaded" state belongs to the run: other tests
  // parse again and again, each time in a new one. `second` starts at 1 so that the 0 must come
  // from the call.
  run_in_process(cache_world(pkg.image), [&] {
    RadioUpdateHeader h;
    PackageInfo info;
    const uint8_t* image = nullptr;
    first = radio_update_load(&h, &info, &image, package_read_cache);
    second = radio_update_load(&h, &info, &image, package_read_cache);
  });
  EXPECT_EQ(first, pkg.image.size());
  EXPECT_EQ(second, 0u);
}

TEST(PackageReader, EraseEmptiesCache) {
  const auto pkg = fotapack::build(base_spec(0));
  World w = cache_world(pkg.image);
  // A filled block in another partition, which has to survive and so proves that the erase stays
  // within cache.
  w.flash.partitions.push_back({"boot", 10, 4});
  w.flash.blocks[10] = std::vector<uint8_t>(0x20000, 0x11);
  int32_t r = 1;
  const BootReport rep = run_in_process(w, [&] { r = package_erase(); });
  EXPECT_EQ(r, 0);
  // Block 10 may be the sole block left; any remaining cache block fails the comparison.
  for (const auto& [block, bytes] : rep.flash.blocks) EXPECT_EQ(block, 10u);
  // Without a "cache" partition there is nothing to read or erase.
  World none;
  run_in_process(none, [&] {
    uint8_t b[4];
    EXPECT_EQ(package_erase(), -1);
    EXPECT_EQ(package_read_cache(b, 4), -1);
  });
}

// The command-line tool writes what the reader accepts, and a malformed
// variant on request.
TEST(PackageReader, ReadsWhatTheToolWrites) {
  const std::string dir = ::testing::TempDir();
  {
    std::ofstream(dir + "delta.bin", std::ios::binary) << std::string(1000, 'd');
  }
  // Runs the tool and returns the file it wrote. Each call overwrites the same file, so the bytes
  // are read back at once. Exit status 0 is expected for the malformed variants too, because the
  // tool builds them on request.
  auto run = [&](const std::string& extra) {
    const std::string cmd = std::string(FOTAPACK_TOOL) + " --out " + dir + "cli.pkg --key " + FOTA_TEST_KEY +
                            " --delta 5:" + dir + "delta.bin:8192 --pre " + dir + "delta.bin --post " + dir +
                            "delta.bin " + extra;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dir + "cli.pkg", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  const Parsed good = parse(cache_world(run("--start-word 0xFFF800F0")));
  ASSERT_NE(good.size, 0u);
  EXPECT_EQ(good.info.start_word, 0xFFF800F0u);
  // The 8192 is the last part of the --delta argument; the delta file itself has just 1000 bytes.
  EXPECT_EQ(radio_update_entry(good.info.component[IT_BOOT]).target_size, 8192u);
  EXPECT_EQ(parse(cache_world(run("--flag 2"))).size, 0u);
  EXPECT_EQ(parse(cache_world(run("--count 8"))).size, 0u);
}

}  // namespace
