// The compressed images the build makes for the demo handset: each wrapper
// holds its payload as the one segment the agent's size reads, the payload
// is the program or file system it was made from, fsck.cramfs accepts every
// cramfs image, and the recovery trees differ between versions in every way
// a release differs (and version 3 by small edits alone).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kDir = FOTA_DEMO_IMAGES;

Bytes read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le(const Bytes& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | b.at(at + i);
  return v;
}

// The payload of a wrapper: the ELF file's one program header's bytes,
// which must reach to the end of the file.
Bytes segment(const Bytes& elf) {
  EXPECT_GE(elf.size(), 4096u);
  if (elf.size() < 4096) return {};
  EXPECT_EQ(Bytes(elf.begin(), elf.begin() + 4), (Bytes{0x7F, 'E', 'L', 'F'}));
  EXPECT_EQ(le(elf, 44, 2), 1u);  // e_phnum
  const uint32_t ph = le(elf, 28, 4), offset = le(elf, ph + 4, 4), size = le(elf, ph + 16, 4);
  EXPECT_EQ(uint64_t{offset} + size, elf.size());
  if (uint64_t{offset} + size != elf.size()) return {};
  return Bytes(elf.begin() + offset, elf.end());
}

// Inflates one whole zlib (window_bits 15) or gzip (31) stream.
Bytes inflate_all(const Bytes& in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
  Bytes out(1 << 22);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes behind the stream";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(DemoImages, WrappersCarryTheirPayloads) {
  for (const char* v : {"1", "2"}) {
    SCOPED_TRACE(v);
    const std::string s = std::string("_v") + v;
    EXPECT_EQ(inflate_all(segment(read(kDir + "/dsp" + s + ".core.elf")), 15), read(kDir + "/dsp" + s + ".elf"));
    EXPECT_EQ(inflate_all(segment(read(kDir + "/boot" + s + ".zimage.elf")), 31), read(kDir + "/boot" + s + ".elf"));
  }
  for (const char* v : {"1", "2", "3"}) {
    const std::string image = kDir + "/recovery_v" + v + ".cramfs";
    EXPECT_EQ(segment(read(image + ".elf")), read(image)) << image;
    EXPECT_EQ(std::system((std::string(FOTA_FSCK_CRAMFS) + " " + image + " >/dev/null 2>&1").c_str()), 0) << image;
  }
}

// Files of a tree by path relative to its root.
void walk(const std::string& root, const std::string& rel, std::map<std::string, Bytes>* files) {
  DIR* d = opendir((root + rel).c_str());
  ASSERT_NE(d, nullptr) << root + rel;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ASSERT_EQ(stat((root + rel + "/" + name).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode))
      walk(root, rel + "/" + name, files);
    else
      (*files)[rel + "/" + name] = read(root + rel + "/" + name);
  }
  closedir(d);
}

struct TreeDiff {
  int added = 0, removed = 0, renamed = 0, rewritten = 0, small_edits = 0, same = 0;
};

TreeDiff diff(uint32_t from, uint32_t to) {
  std::map<std::string, Bytes> a, b;
  walk(kDir + "/recovery_tree_v" + std::to_string(from), "", &a);
  walk(kDir + "/recovery_tree_v" + std::to_string(to), "", &b);
  TreeDiff d;
  for (const auto& [path, data] : b) {
    const auto old = a.find(path);
    if (old == a.end()) {
      bool moved = false;
      for (const auto& [old_path, old_data] : a) moved |= old_data == data && !b.count(old_path);
      (moved ? d.renamed : d.added)++;
      continue;
    }
    if (old->second == data) {
      d.same++;
      continue;
    }
    size_t differing = 0;
    if (old->second.size() == data.size())
      for (size_t i = 0; i < data.size(); i++) differing += old->second[i] != data[i];
    (old->second.size() == data.size() && differing <= 8 ? d.small_edits : d.rewritten)++;
  }
  for (const auto& [path, data] : a) {
    if (b.count(path)) continue;
    bool moved = false;
    for (const auto& [new_path, new_data] : b) moved |= new_data == data && !a.count(new_path);
    d.removed += !moved;
  }
  return d;
}

TEST(DemoImages, RecoveryTreesDifferAsReleasesDo) {
  const TreeDiff release = diff(1, 2);
  EXPECT_GE(release.added, 2);
  EXPECT_GE(release.removed, 1);
  EXPECT_EQ(release.renamed, 1);
  EXPECT_GE(release.rewritten, 3);  // the program, configuration, text
  EXPECT_GE(release.small_edits, 3);
  EXPECT_GE(release.same, 5);
  const TreeDiff edits = diff(1, 3);
  EXPECT_EQ(edits.added + edits.removed + edits.renamed, 0);
  EXPECT_GE(edits.small_edits, 4);
  EXPECT_LE(edits.rewritten, 2);  // text edits that change a line's length
}

}  // namespace
