/*
 * Computes SHA-1 either in pieces through a context or in one call. sha1_init comes first,
 * sha1_update compresses whenever the block fills, and sha1_final pads through sha1_update, so the
 * last block takes the same path.
 */
#include "agent/sha1.h"

namespace {

// n must be 1 to 31, because a shift by 32 is undefined; the callers here use 1, 5 and 30.
constexpr uint32_t rol(uint32_t v, unsigned n) { return v << n | v >> (32 - n); }

}  // namespace

void sha1_transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  // Words load big-endian whatever the host order: bytes 01 02 03 04 give 0x01020304.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           block[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old state chains the blocks, so they must be processed in order.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void sha1_init(Sha1Context* ctx) {
  ctx->count = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
}

void sha1_update(Sha1Context* ctx, const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    // count doubles as the fill position, so input may be split at arbitrary points.
    ctx->block[ctx->count % 64] = data[i];
    ++ctx->count;
    if (ctx->count % 64 == 0) sha1_transform(ctx->state, ctx->block);
  }
}

void sha1_final(Sha1Context* ctx, uint8_t digest[SHA1_DIGEST_BYTES]) {
  // Taken before padding, since the padding calls advance count too.
  const uint64_t bits = ctx->count * 8;
  const uint8_t pad = 0x80;
  const uint8_t zero = 0;
  // Zeros run up to 56 modulo 64, leaving 8 bytes for the length. A 3-byte message gets 52 zeros
  // and one block; a 60-byte message gets 59 and spills into a second.
  sha1_update(ctx, &pad, 1);
  while (ctx->count % 64 != 56) sha1_update(ctx, &zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha1_update(ctx, length, 8);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * k));
}

void sha1_digest(const uint8_t* data, uint32_t length, uint8_t digest[SHA1_DIGEST_BYTES]) {
  Sha1Context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data, length);
  sha1_final(&ctx, digest);
}

void sha1_hash(const uint8_t* data, uint32_t length, uint8_t digest[SHA1_DIGEST_BYTES]) {
  sha1_digest(data, length, digest);
}
