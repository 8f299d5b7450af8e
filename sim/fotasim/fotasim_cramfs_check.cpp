/*
 * Takes an image that may carry an ELF head, finds where the file system behind that head begins,
 * and hands the rest to the fsck.cramfs program as a file of its own. The offset is settled before
 * anything is written, so a bad head costs no file and no process. An empty string means accepted;
 * any other result is the reason for refusal.
 */
#include "sim/fotasim/fotasim_cramfs_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

namespace {

// Little-endian read of up to four bytes: 34 12 gives 0x1234. It checks no bounds, so callers test
// the size first.
uint32_t le(const std::vector<uint8_t>& b, size_t at, unsigned bytes) {
  uint32_t v = 0;
  for (unsigned i = 0; i < bytes; i++) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

}  // namespace

bool fotasim_cramfs_base(const std::vector<uint8_t>& image, size_t* base) {
  *base = 0;
  if (image.size() < 4 || image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F') return true;
  if (image.size() < 52) return false;
  const uint64_t phoff = le(image, 28, 4), phnum = le(image, 44, 2);
  // Eight bytes reach just past p_offset, the one program header field read here; the 64-bit phoff
  // keeps the sum from wrapping.
  if (phnum == 0 || phoff + 8 > image.size()) return false;
  *base = le(image, static_cast<size_t>(phoff) + 4, 4);
  return *base < image.size();
}

std::string fotasim_fsck_cramfs(const std::vector<uint8_t>& partition, size_t length, const std::string& scratch) {
  if (length > partition.size()) return "the partition is shorter than its image";
  const std::vector<uint8_t> image(partition.begin(), partition.begin() + static_cast<long>(length));
  size_t base = 0;
  if (!fotasim_cramfs_base(image, &base)) return "the image's ELF head points outside it";
  const std::string stem = scratch + "/fsck_" + std::to_string(getpid());
  const std::string path = stem + ".cramfs", log = stem + ".log";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data() + base), static_cast<std::streamsize>(length - base));
    if (!out) return "cannot write " + path;
  }
  const char* argv[] = {FOTASIM_FSCK_CRAMFS, path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of descriptor 1, so both streams land in the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int status = 0;
  const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0 &&
                   waitpid(pid, &status, 0) == pid;
  posix_spawn_file_actions_destroy(&actions);
  std::remove(path.c_str());
  if (!ran) return std::string("cannot run ") + FOTASIM_FSCK_CRAMFS;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::remove(log.c_str());
    return "";
  }
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  return "fsck.cramfs refuses it" + (line.empty() ? std::string() : ": " + line);
}
