// The handset's persistent state: a file mapped shared, so that it survives
// the process of one boot. It holds the restart words and named regions
// (the NAND array and whatever else a model keeps across power cycles).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct SimBoardRegionEntry {
  char name[24];
  uint64_t offset;
  uint64_t size;
};

struct SimBoardHeader {
  char magic[8];            // "FOTASIM1"
  uint32_t version;
  uint32_t restart_written;  // non-zero once the restart words were written
  uint32_t restart_magic;    // word at 0xFFFE7F40
  uint32_t restart_reason;   // word at 0xFFFE7F44
  uint32_t boots;            // power-ups so far
  uint32_t region_count;
  SimBoardRegionEntry regions[16];
};

class SimBoardFile {
 public:
  // Create a new board file with the given regions, zero-filled.
  static bool create(const std::string& path, const std::vector<std::pair<std::string, uint64_t>>& regions);
  bool open(const std::string& path);
  // Writes the board as it stands to a new file at `path` and maps that in
  // place of this one, at the same address: pointers into the regions stay
  // valid and every later change reaches only the copy.
  bool move_to_copy(const std::string& path);
  void close();
  ~SimBoardFile() { close(); }

  SimBoardHeader* header() { return header_; }
  // The region's bytes, or nullptr when the board has no such region.
  uint8_t* region(const std::string& name, uint64_t* size = nullptr);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  SimBoardHeader* header_ = nullptr;
  uint8_t* base_ = nullptr;
  uint64_t length_ = 0;
};

// The board file of the boot that is running in this process (nullptr outside a boot).
SimBoardFile* sim_current_board();
void sim_set_current_board(SimBoardFile* board);
