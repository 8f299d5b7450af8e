/* Test program whose code moves between versions: VERSION 2 inserts routines
 * near the start, drops others and edits a few, so that calls, literal loads
 * and pointer tables behind them all change. Built in ARM state, and in Thumb
 * state with ARM routines among the Thumb ones (ISLANDS). */
typedef unsigned int u32;

#ifndef ISLANDS
#define ISLANDS 0
#endif
#if ISLANDS
#define ISLAND __attribute__((target("arm"), noinline))
#else
#define ISLAND __attribute__((noinline))
#endif

/* About 1 MB of calibration data that stays. */
#define MIXV(n) ((u32)((n) * 2654435761u ^ ((n) >> 3) * 40503u))
#define T4(n) MIXV(n), MIXV(n + 1), MIXV(n + 2), MIXV(n + 3)
#define T16(n) T4(n), T4(n + 4), T4(n + 8), T4(n + 12)
#define T64(n) T16(n), T16(n + 16), T16(n + 32), T16(n + 48)
#define T256(n) T64(n), T64(n + 64), T64(n + 128), T64(n + 192)
#define T1K(n) T256(n), T256(n + 256), T256(n + 512), T256(n + 768)
#define T4K(n) T1K(n), T1K(n + 1024), T1K(n + 2048), T1K(n + 3072)
#define T16K(n) T4K(n), T4K(n + 4096), T4K(n + 8192), T4K(n + 12288)
#define T64K(n) T16K(n), T16K(n + 16384), T16K(n + 32768), T16K(n + 49152)
const u32 calibration[] = {T64K(0), T64K(65536), T64K(131072), T64K(196608)};

volatile u32 sink;
u32 state[64];

#if VERSION == 2
__attribute__((noinline)) u32 inserted_a(u32 x) {
  for (u32 i = 0; i < 16; i++) x = (x << 3 | x >> 29) ^ calibration[(x + i) & 8191u];
  return x;
}
ISLAND u32 inserted_b(u32 x) { return inserted_a(x) + calibration[x & 255u] + state[x & 63u]; }
#define EDIT(i) (((i) % 13 == 7) ? (u32)(i) * 91u : 0u)
#define KEEP(i) ((i) % 29 != 11)
#else
#define EDIT(i) 0u
#define KEEP(i) 1
#endif

/* Routines calling their neighbours, loading constants and the table. */
#define BODY(i)                                                              \
  {                                                                          \
    u32 a = x ^ calibration[((i) * 131u + x) & 65535u];                      \
    for (u32 k = 0; k < ((i) % 5) + 2; k++) a = (a << 7 | a >> 25) + 0x12345u * (k + (i)); \
    state[(i) & 63u] += a;                                                   \
    return a + EDIT(i);                                                      \
  }
#define FN(i) __attribute__((noinline)) u32 work_##i(u32 x) BODY(i)
#define AFN(i) ISLAND u32 work_##i(u32 x) BODY(i)
#define FN8(i) FN(i##0) FN(i##1) FN(i##2) AFN(i##3) FN(i##4) FN(i##5) FN(i##6) FN(i##7)
#define FN64(i) FN8(i##0) FN8(i##1) FN8(i##2) FN8(i##3) FN8(i##4) FN8(i##5) FN8(i##6) FN8(i##7)
FN64(1) FN64(2) FN64(3) FN64(4) FN64(5) FN64(6)

typedef u32 (*step_fn)(u32);
#define PTR(i) work_##i,
#define PTR8(i) PTR(i##0) PTR(i##1) PTR(i##2) PTR(i##3) PTR(i##4) PTR(i##5) PTR(i##6) PTR(i##7)
#define PTR64(i) PTR8(i##0) PTR8(i##1) PTR8(i##2) PTR8(i##3) PTR8(i##4) PTR8(i##5) PTR8(i##6) PTR8(i##7)
step_fn const steps[] = {PTR64(1) PTR64(2) PTR64(3) PTR64(4) PTR64(5) PTR64(6)};

#define CALL(i) \
  if (KEEP(i)) acc = work_##i(acc);
#define CALL8(i) CALL(i##0) CALL(i##1) CALL(i##2) CALL(i##3) CALL(i##4) CALL(i##5) CALL(i##6) CALL(i##7)
#define CALL64(i) CALL8(i##0) CALL8(i##1) CALL8(i##2) CALL8(i##3) CALL8(i##4) CALL8(i##5) CALL8(i##6) CALL8(i##7)

const char version_text[] = "moving code";

void entry(void) {
  u32 acc = 1;
  CALL64(1) CALL64(2) CALL64(3)
#if VERSION == 2
  acc = inserted_b(acc);
#endif
  CALL64(4) CALL64(5) CALL64(6)
  for (u32 i = 0; i < sizeof steps / sizeof steps[0]; i++) acc = steps[i](acc);
  sink = acc + (u32)version_text[0];
  for (;;) {
  }
}
