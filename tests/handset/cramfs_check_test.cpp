// The demo's fsck.cramfs check of an updated partition: the file system is
// taken from behind the ELF head, up to the image's length, and a damaged
// one is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/fotasim/fotasim_cramfs_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

const Bytes& image() {
  static const Bytes b = read(std::string(FOTASIM_DEMO_IMAGES) + "/recovery_v2.cramfs.elf");
  return b;
}

TEST(CramfsCheck, TakesTheFileSystemBehindTheElfHead) {
  ASSERT_GT(image().size(), 8192u);
  size_t base = 0;
  ASSERT_TRUE(fotasim_cramfs_base(image(), &base));
  EXPECT_EQ(base, 4096u);
  EXPECT_EQ(image()[base] | image()[base + 1] << 8 | image()[base + 2] << 16 | image()[base + 3] << 24, 0x28cd3d45);
  // A partition is longer than its image: the erased tail is left out.
  Bytes partition = image();
  partition.resize(image().size() + 131072, 0xFF);
  EXPECT_EQ(fotasim_fsck_cramfs(partition, image().size(), ::testing::TempDir()), "");
}

TEST(CramfsCheck, RefusesADamagedOrCutImage) {
  Bytes damaged = image();
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_NE(fotasim_fsck_cramfs(damaged, damaged.size(), ::testing::TempDir()), "");
  EXPECT_NE(fotasim_fsck_cramfs(image(), image().size() / 2, ::testing::TempDir()), "");
  EXPECT_NE(fotasim_fsck_cramfs(image(), image().size() + 1, ::testing::TempDir()), "");
  // An ELF head whose program header lies outside the image.
  Bytes head(image().begin(), image().begin() + 64);
  head[28] = 0xF0;
  size_t base = 0;
  EXPECT_FALSE(fotasim_cramfs_base(head, &base));
  EXPECT_NE(fotasim_fsck_cramfs(head, head.size(), ::testing::TempDir()), "");
}

}  // namespace
