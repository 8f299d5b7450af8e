// Generated program images for delta tests: ARM and Thumb code laid out as
// functions with calls and literal pools, so that a new version moves code
// and shifts every reference that crosses the change, as a rebuild does.
#pragma once
#include <stdint.h>

#include <random>
#include <vector>

namespace differential {

// A program: functions of instruction words, linked at address 0.
struct Program {
  bool thumb = false;
  struct Function {
    std::vector<uint32_t> body;     // instructions (Thumb: half-words); call slots are placeholders
    std::vector<uint32_t> calls;    // body indices of call slots (Thumb: the first half of the pair)
    std::vector<uint32_t> callees;  // callee of each call slot
    std::vector<uint32_t> pool;     // literal pool: indices of functions whose address it holds
    std::vector<uint32_t> data;     // constant words behind the pool
  };
  std::vector<Function> functions;
};

Program random_program(std::mt19937& rng, uint32_t functions, bool thumb);
// The next version: some functions inserted, removed or changed, a few
// constants edited.
Program next_version(const Program& p, std::mt19937& rng);
// The image bytes with every call and pool word linked.
std::vector<uint8_t> link_program(const Program& p);

}  // namespace differential
