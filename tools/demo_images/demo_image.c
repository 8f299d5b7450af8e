/* Source of the demo handset's images: a small ARM program whose code and
 * tables change between versions the way real releases do (edited
 * functions, inserted code, moved and retuned tables).
 *
 * Built with IMAGE_ID (which image) and VERSION (1 old, 2 new). */

#ifndef IMAGE_ID
#error IMAGE_ID
#endif
#ifndef VERSION
#error VERSION
#endif

typedef unsigned int u32;

#define SEED (0x9E3779B9u * (IMAGE_ID + 1))

/* A table of mixing constants; version 2 retunes every 37th entry. */
#define T4(n) MIX(n), MIX(n + 1), MIX(n + 2), MIX(n + 3)
#define T16(n) T4(n), T4(n + 4), T4(n + 8), T4(n + 12)
#define T64(n) T16(n), T16(n + 16), T16(n + 32), T16(n + 48)
#define T256(n) T64(n), T64(n + 64), T64(n + 128), T64(n + 192)
#define T1K(n) T256(n), T256(n + 256), T256(n + 512), T256(n + 768)
#define T4K(n) T1K(n), T1K(n + 1024), T1K(n + 2048), T1K(n + 3072)
#define T16K(n) T4K(n), T4K(n + 4096), T4K(n + 8192), T4K(n + 12288)
#ifndef LARGE
#define LARGE 0
#endif
#define MIXV(n) ((u32)((n) * 2654435761u ^ SEED ^ ((n) >> 3) * 40503u))
#if VERSION == 1
#define MIX(n) MIXV(n)
#else
#define MIX(n) (((n) % 37 == 5) ? MIXV(n) + 0x1111u : MIXV(n))
#endif

const u32 mix_table[] = {T1K(0), T1K(1024), T1K(2048), T1K(3072),
#if VERSION == 2
                         T1K(4096), /* new table part in the middle */
#endif
                         T1K(5120), T1K(6144), T1K(7168),
#if LARGE
                         /* a large image: calibration data that mostly stays */
                         T16K(8192), T16K(24576), T16K(40960), T16K(57344),
                         T16K(73728), T16K(90112), T16K(106496), T16K(122880),
#endif
};

volatile u32 sink;

/* Many small routines; version 2 edits some and inserts others. */
#define FN(i)                                                                \
  __attribute__((noinline)) u32 work_##i(u32 x) {                           \
    u32 a = x ^ mix_table[(i * 131u) & 1023u];                               \
    for (u32 k = 0; k < (i % 7) + 2; k++) a = (a << 5 | a >> 27) + mix_table[(a + k) & 4095u]; \
    return a + EDIT(i);                                                      \
  }
#if VERSION == 1
#define EDIT(i) 0u
#else
#define EDIT(i) (((i) % 11 == 3) ? (u32)(i) * 77u : 0u)
#endif
#define FN8(i) FN(i##0) FN(i##1) FN(i##2) FN(i##3) FN(i##4) FN(i##5) FN(i##6) FN(i##7)
#define FN64(i) FN8(i##0) FN8(i##1) FN8(i##2) FN8(i##3) FN8(i##4) FN8(i##5) FN8(i##6) FN8(i##7)
FN64(1) FN64(2) FN64(3) FN64(4)
#if VERSION == 2
__attribute__((noinline)) u32 added_feature(u32 x) {
  u32 s = 0;
  for (u32 i = 0; i < 64; i++) s += mix_table[(x + i * 97u) & 4095u] ^ (s >> 3);
  return s;
}
#endif
FN64(5) FN64(6) FN64(7)

#define CALL(i) acc = work_##i(acc);
#define CALL8(i) CALL(i##0) CALL(i##1) CALL(i##2) CALL(i##3) CALL(i##4) CALL(i##5) CALL(i##6) CALL(i##7)
#define CALL64(i) CALL8(i##0) CALL8(i##1) CALL8(i##2) CALL8(i##3) CALL8(i##4) CALL8(i##5) CALL8(i##6) CALL8(i##7)

#define STR2(x) #x
#define STR(x) STR2(x)
const char version_text[] = "demo image " STR(IMAGE_ID) " version " STR(VERSION);

void entry(void) {
  u32 acc = SEED;
  CALL64(1) CALL64(2) CALL64(3) CALL64(4)
#if VERSION == 2
  acc = added_feature(acc);
#endif
  CALL64(5) CALL64(6) CALL64(7)
  sink = acc + (u32)version_text[0];
  for (;;) {
  }
}
