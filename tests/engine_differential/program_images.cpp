/*
 * Draws programs as lists of functions and turns them into image bytes. Calls and pool entries
 * stay function indices until link_program gives them addresses, so next_version can insert or
 * remove a function by adjusting indices, and linking then shifts the affected references.
 * Randomness comes only from the caller's generator: the same state gives the same program, and an
 * added, dropped or reordered draw changes what follows.
 */
#include "tests/engine_differential/program_images.h"

#include "board/platform/le_bytes.h"

namespace differential {

namespace {

// With n of 0 it returns 0 without advancing the generator.
uint32_t pick(std::mt19937& rng, uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0; }

// Data-processing and load/store forms with random registers.
uint32_t arm_instruction(std::mt19937& rng) {
  static const uint32_t forms[] = {0xE0800000, 0xE0400000, 0xE1A00000, 0xE3A00000, 0xE5900000,
                                   0xE5800000, 0xE1500000, 0xE2800000, 0xE0000090, 0xE1800000};
  const uint32_t f = forms[pick(rng, 10)];
  const uint32_t rd = pick(rng, 12), rn = pick(rng, 12), op2 = pick(rng, 256);
  return f | (rn << 16) | (rd << 12) | op2;
}

uint16_t thumb_instruction(std::mt19937& rng) {
  static const uint16_t forms[] = {0x1800, 0x1A00, 0x2000, 0x3000, 0x6800, 0x6000, 0x4280, 0x4600};
  return static_cast<uint16_t>(forms[pick(rng, 8)] | pick(rng, 0x100));
}

Program::Function random_function(std::mt19937& rng, bool thumb, uint32_t functions) {
  Program::Function f;
  const uint32_t n = 6 + pick(rng, 60);
  f.body.push_back(thumb ? 0xB510 : 0xE92D4010);  // push {r4, lr}
  for (uint32_t i = 0; i < n; i++) {
    if (functions && pick(rng, 6) == 0) {
      f.calls.push_back(static_cast<uint32_t>(f.body.size()));
      f.callees.push_back(pick(rng, functions));
      f.body.push_back(0);
      if (thumb) f.body.push_back(0);
      continue;
    }
    f.body.push_back(thumb ? thumb_instruction(rng) : arm_instruction(rng));
  }
  f.body.push_back(thumb ? 0xBD10 : 0xE8BD8010);  // pop {r4, pc}
  if (thumb && f.body.size() % 2) f.body.push_back(0x46C0);  // nop: the pool is word aligned
  for (uint32_t i = pick(rng, 4); i > 0; i--) f.pool.push_back(pick(rng, functions));
  for (uint32_t i = pick(rng, 3) ? 0 : pick(rng, 40); i > 0; i--) f.data.push_back(static_cast<uint32_t>(rng()));
  return f;
}

// Must match what link_program writes, since the addresses and the buffer size come from it: 10
// Thumb half-words, 2 pool words and 1 data word give 20 + 12 = 32.
uint32_t function_bytes(const Program& p, const Program::Function& f) {
  return static_cast<uint32_t>(f.body.size() * (p.thumb ? 2 : 4) + 4 * (f.pool.size() + f.data.size()));
}

// Runs after the insert or erase, so n is the new size. Inserting at 2 keeps index 1 and turns 2
// into 3; removing 2 turns 3 into 2 and sends references to the lost function to function 0.
void remap_callees(Program& p, uint32_t removed, bool removing) {
  const uint32_t n = static_cast<uint32_t>(p.functions.size());
  for (Program::Function& f : p.functions) {
    for (uint32_t& c : f.callees) {
      if (removing && c == removed) c = 0;
      else if (removing && c > removed) c--;
      else if (!removing && c >= removed) c++;
      if (c >= n) c = n ? n - 1 : 0;
    }
    for (uint32_t& c : f.pool) {
      if (removing && c == removed) c = 0;
      else if (removing && c > removed) c--;
      else if (!removing && c >= removed) c++;
      if (c >= n) c = n ? n - 1 : 0;
    }
  }
}

}  // namespace

Program random_program(std::mt19937& rng, uint32_t functions, bool thumb) {
  Program p;
  p.thumb = thumb;
  for (uint32_t i = 0; i < functions; i++) p.functions.push_back(random_function(rng, thumb, functions));
  return p;
}

Program next_version(const Program& old, std::mt19937& rng) {
  Program p = old;
  const uint32_t edits = 1 + pick(rng, 6);
  for (uint32_t e = 0; e < edits; e++) {
    const uint32_t n = static_cast<uint32_t>(p.functions.size());
    const uint32_t at = pick(rng, n + 1);
    switch (pick(rng, 4)) {
      case 0:  // a new function
        p.functions.insert(p.functions.begin() + at, random_function(rng, p.thumb, n + 1));
        remap_callees(p, at, false);
        // The remap also shifted the indices of the function just inserted; this draw replaces it
        // with one numbered for the new list.
        p.functions[at] = random_function(rng, p.thumb, n + 1);
        break;
      case 1:  // one removed
        if (n > 2 && at < n) {
          p.functions.erase(p.functions.begin() + at);
          remap_callees(p, at, true);
        }
        break;
      case 2:  // a body changed
        if (at < n) {
          Program::Function& f = p.functions[at];
          const uint32_t i = 1 + pick(rng, static_cast<uint32_t>(f.body.size() - 2));
          bool is_call = false;
          // link_program overwrites call slots, so an edit there would vanish. The c + 1 test
          // covers the second half of a Thumb pair; in ARM code it also spares the word after a
          // call.
          for (uint32_t c : f.calls) is_call |= c == i || c + 1 == i;
          if (!is_call) f.body[i] = p.thumb ? thumb_instruction(rng) : arm_instruction(rng);
        }
        break;
      default:  // a constant edited
        if (at < n && !p.functions[at].data.empty())
          p.functions[at].data[pick(rng, static_cast<uint32_t>(p.functions[at].data.size()))] ^= 1u << pick(rng, 32);
        break;
    }
  }
  return p;
}

// Addresses are laid out in a first pass because a call may point forward to a function not yet
// written.
std::vector<uint8_t> link_program(const Program& p) {
  std::vector<uint32_t> address;
  uint32_t at = 0;
  for (const Program::Function& f : p.functions) {
    address.push_back(at);
    at += function_bytes(p, f);
  }
  std::vector<uint8_t> out(at);
  uint32_t pos = 0;
  for (const Program::Function& f : p.functions) {
    std::vector<uint32_t> body = f.body;
    const uint32_t unit = p.thumb ? 2 : 4;
    for (size_t c = 0; c < f.calls.size(); c++) {
      const uint32_t from = pos + f.calls[c] * unit;
      const uint32_t to = address[f.callees[c]];
      if (p.thumb) {
        // The offset counts half-words from the call plus 4, split into 11 high and 11 low bits.
        // From 0x10 to 0x100 it is 0xEC >> 1 = 0x76, hence 0xF000 and 0xF876. A backward call
        // wraps, and the mask keeps the low 22 bits.
        const uint32_t off = ((to - (from + 4)) >> 1) & 0x3FFFFF;
        body[f.calls[c]] = 0xF000 | (off >> 11);
        body[f.calls[c] + 1] = 0xF800 | (off & 0x7FF);
      } else {
        // Here the offset counts words from the call plus 8: from 0x10 to 0x100 it is 0xE8 >> 2 =
        // 0x3A, hence 0xEB00003A.
        body[f.calls[c]] = 0xEB000000 | (((to - (from + 8)) >> 2) & 0xFFFFFF);
      }
    }
    for (uint32_t w : body) {
      if (p.thumb) put_le16(&out[pos], static_cast<uint16_t>(w));
      else put_le32(&out[pos], w);
      pos += unit;
    }
    for (uint32_t callee : f.pool) {
      // Bit 0 of a code address marks Thumb state, so a function at 0x40 is stored as 0x41.
      put_le32(&out[pos], address[callee] | (p.thumb ? 1u : 0u));
      pos += 4;
    }
    for (uint32_t w : f.data) {
      put_le32(&out[pos], w);
      pos += 4;
    }
  }
  return out;
}

}  // namespace differential
