/*
 * Keeps a simulated board's memory regions in one file, mapped shared so that writes through
 * region pointers reach the file. create() lays out a header page and the page-aligned regions,
 * open() maps and checks such a file, and region() looks up names in the mapped header.
 * move_to_copy() switches a live board to a new file without moving its addresses.
 */
#include "sim/core/sim_board_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {
constexpr uint64_t kAlign = 4096;
SimBoardFile* g_current;
}  // namespace

bool SimBoardFile::create(const std::string& path, const std::vector<std::pair<std::string, uint64_t>>& regions) {
  if (regions.size() > 16) return false;
  SimBoardHeader h{};
  std::memcpy(h.magic, "FOTASIM1", 8);
  h.version = 1;
  h.region_count = static_cast<uint32_t>(regions.size());
  uint64_t offset = kAlign;
  for (size_t i = 0; i < regions.size(); i++) {
    // At most size - 1 characters are copied into the zeroed header, so the name always ends in a
    // NUL.
    std::strncpy(h.regions[i].name, regions[i].first.c_str(), sizeof h.regions[i].name - 1);
    h.regions[i].offset = offset;
    h.regions[i].size = regions[i].second;
    // Rounds each region up to whole pages: the first starts at 4096, and if it has 5000 bytes the
    // next starts at 4096 + 8192 = 12288.
    offset += (regions[i].second + kAlign - 1) / kAlign * kAlign;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // Extending the new file with ftruncate makes all regions read as zeros.
  bool ok = ftruncate(fd, static_cast<off_t>(offset)) == 0 && pwrite(fd, &h, sizeof h, 0) == sizeof h;
  ::close(fd);
  return ok;
}

bool SimBoardFile::open(const std::string& path) {
  close();
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  off_t len = lseek(fd, 0, SEEK_END);
  // Checked before mapping, because the header fields are read straight from the mapping.
  if (len < static_cast<off_t>(sizeof(SimBoardHeader))) {
    ::close(fd);
    return false;
  }
  void* p = mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(p);
  length_ = static_cast<uint64_t>(len);
  header_ = reinterpret_cast<SimBoardHeader*>(base_);
  if (std::memcmp(header_->magic, "FOTASIM1", 8) != 0 || header_->region_count > 16) {
    // base_ is already set, so close() also removes the mapping of the rejected file.
    close();
    return false;
  }
  path_ = path;
  return true;
}

bool SimBoardFile::move_to_copy(const std::string& path) {
  if (!base_) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // Erased flash is stored as zeros: leave those pages as holes. Only the
  // extents the original file holds data in can be non-zero (the mapping is
  // shared, so every write reached the file), so holes are not scanned.
  bool ok = ftruncate(fd, static_cast<off_t>(length_)) == 0;
  const int from = ::open(path_.c_str(), O_RDONLY);
  static const uint8_t zero[kAlign] = {};
  // If the original cannot be reopened, the whole length is scanned as one extent. When no data is
  // left, lseek returns -1 and the loop ends.
  for (off_t data = from < 0 ? 0 : lseek(from, 0, SEEK_DATA); ok && data >= 0 && uint64_t(data) < length_;) {
    off_t hole = from < 0 ? static_cast<off_t>(length_) : lseek(from, data, SEEK_HOLE);
    if (hole < 0 || uint64_t(hole) > length_) hole = static_cast<off_t>(length_);
    // Starts at the page holding the extent's first byte, so comparisons and writes stay
    // page-aligned; the last page may be shorter.
    for (uint64_t at = uint64_t(data) / kAlign * kAlign; ok && at < uint64_t(hole); at += kAlign) {
      const uint64_t n = length_ - at < kAlign ? length_ - at : kAlign;
      if (std::memcmp(base_ + at, zero, n) != 0)
        ok = pwrite(fd, base_ + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    if (from < 0 || uint64_t(hole) >= length_) break;
    data = lseek(from, hole, SEEK_DATA);
  }
  if (from >= 0) ::close(from);
  // MAP_FIXED puts the copy at the same address, so header_ and pointers handed out by region()
  // stay valid.
  void* p = ok ? mmap(base_, length_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (p != base_) return false;
  path_ = path;
  return true;
}

void SimBoardFile::close() {
  if (base_) munmap(base_, length_);
  // Clears the global pointer too, so that sim_current_board() does not return a closed board.
  if (g_current == this) g_current = nullptr;
  base_ = nullptr;
  header_ = nullptr;
  length_ = 0;
}

uint8_t* SimBoardFile::region(const std::string& name, uint64_t* size) {
  if (!header_) return nullptr;
  for (uint32_t i = 0; i < header_->region_count; i++) {
    const auto& r = header_->regions[i];
    // A region that reaches past the mapped length is treated as not found.
    if (name == r.name && r.offset + r.size <= length_) {
      if (size) *size = r.size;
      return base_ + r.offset;
    }
  }
  return nullptr;
}

SimBoardFile* sim_current_board() { return g_current; }
void sim_set_current_board(SimBoardFile* board) { g_current = board; }
