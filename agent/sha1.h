// SHA-1 (FIPS 180) of the package's signed bytes.
#pragma once
#include <stdint.h>

constexpr uint32_t SHA1_DIGEST_BYTES = 20;

struct Sha1Context {
  uint64_t count;      // bytes added so far
  uint8_t block[64];   // the block being filled
  uint32_t state[5];
};

void sha1_init(Sha1Context* ctx);
// Adds bytes one at a time, compressing at every 64th.
void sha1_update(Sha1Context* ctx, const uint8_t* data, uint32_t length);
// Pads with 0x80, zeros and the 64-bit big-endian bit count; writes the five
// state words big-endian.
void sha1_final(Sha1Context* ctx, uint8_t digest[SHA1_DIGEST_BYTES]);
// One 64-byte block.
void sha1_transform(uint32_t state[5], const uint8_t block[64]);
// The digest of `length` bytes, on a context of its own.
void sha1_digest(const uint8_t* data, uint32_t length, uint8_t digest[SHA1_DIGEST_BYTES]);
void sha1_hash(const uint8_t* data, uint32_t length, uint8_t digest[SHA1_DIGEST_BYTES]);
