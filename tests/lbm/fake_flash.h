// A NAND flash at the level of the raw partition calls, for the logical
// block manager's tests: erase before program, program only clears bits,
// factory and grown bad blocks, and a power cut at a chosen operation.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

struct FakeFlash {
  static constexpr uint32_t kPageSize = 2048;
  static constexpr uint32_t kPagesPerBlock = 64;
  static constexpr uint32_t kBlockSize = kPageSize * kPagesPerBlock;

  uint32_t blocks = 0;
  std::vector<uint8_t> data;          // blocks x kBlockSize
  std::vector<bool> marked_bad;       // bad-block marks
  std::set<uint32_t> fail_program;    // grown bad: program fails
  std::set<uint32_t> fail_erase;      // grown bad: erase fails
  std::set<uint32_t> fail_mark;       // the bad-block mark does not take
  std::set<uint32_t> read_flip;       // partition reads return bit 0 of the block's first byte flipped
  uint64_t ops = 0;                   // programs and erases so far
  uint64_t cut_at = 0;                // 1-based op index to cut before; 0: never
  std::jmp_buf* cut_jump = nullptr;
  std::vector<uint32_t> erases;       // log of erased blocks

  void reset(uint32_t block_count);
  uint8_t* block_ptr(uint32_t block) { return data.data() + static_cast<size_t>(block) * kBlockSize; }
  bool block_erased(uint32_t block);
  // Counts an operation and cuts the power when it is the chosen one.
  void op();
};

extern FakeFlash g_flash;
