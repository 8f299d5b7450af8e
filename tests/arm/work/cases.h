// The cases the ARM checks run and the host makes expected results for.
#pragma once
#include <stdint.h>

// Engine: fixture is an index into delta_fixtures() (512-byte sectors);
// codec 0 raw, 1 LZMA through the stream buffer, 2 LZMA decoded whole; xor
// asks for the XOR backup; cut_at the write at which the first run loses
// power (0: none).
struct EngineCase {
  const char* name;
  uint8_t fixture;
  uint8_t codec;
  bool xor_backup;
  uint16_t cut_at;
};

inline constexpr EngineCase ENGINE_CASES[] = {
    {"insertion_raw", 0, 0, false, 0},        {"insertion_lzma", 0, 1, false, 0},
    {"insertion_lzma_whole", 0, 2, false, 0}, {"swap_raw", 1, 0, false, 0},
    {"swap_lzma", 1, 1, false, 0},            {"diff_raw", 2, 0, false, 0},
    {"literal_lzma", 3, 1, false, 0},         {"growth_raw", 4, 0, false, 0},
    {"growth_lzma_whole", 4, 2, false, 0},    {"shrinkage_raw", 5, 0, false, 0},
    {"partial_last_lzma", 6, 1, false, 0},    {"unrelated_raw", 7, 0, false, 0},
    {"rotate_raw", 9, 0, false, 0},           {"shuffled_lzma", 10, 1, false, 0},
    {"rotate_xor", 9, 0, true, 0},            {"shuffled_xor", 10, 0, true, 0},
    {"rotate_cut_4", 9, 0, false, 4},         {"shuffled_cut_7", 10, 0, false, 7},
    {"shuffled_lzma_cut_5", 10, 1, false, 5}, {"rotate_xor_cut_3", 9, 0, true, 3},
    {"shuffled_xor_cut_6", 10, 0, true, 6},
};
inline constexpr uint32_t ENGINE_CASE_COUNT = sizeof(ENGINE_CASES) / sizeof(ENGINE_CASES[0]);

// Codecs: inputs the host writes (codec_<name>.in); every level 1-9 of each.
inline constexpr const char* CODEC_INPUTS[] = {"text", "random", "runs", "program"};
inline constexpr uint32_t CODEC_INPUT_COUNT = sizeof(CODEC_INPUTS) / sizeof(CODEC_INPUTS[0]);
// The level-6 stream of each input is also inflated in pieces of this many
// bytes, its checkpoint records kept (codec_<name>_6.ckpt).
inline constexpr uint32_t CODEC_CHECKPOINT_PIECE = 777;

// Packages (package_<i>.bin): layout 0, layout 1, and a bad magic that the
// reader refuses.
inline constexpr bool PACKAGE_CASES_LOAD[] = {true, true, false};
inline constexpr uint32_t PACKAGE_CASE_COUNT = sizeof(PACKAGE_CASES_LOAD) / sizeof(PACKAGE_CASES_LOAD[0]);
