/*
 * Hands out RAM from both ends of a range: low blocks grow upwards from curr_start, high blocks
 * grow downwards from curr_finish, and a request fails once the gap between them is too small. The
 * region_ functions work on the RegionAllocator they are given; the mal_ functions work on the
 * single mal_state and add tracing and wdxG.error. Blocks have no header, so memory goes back only
 * by moving an end, newest block first. region_init or mal_create has to run first, because a
 * zeroed range has no gap to serve bytes from.
 */
#include "engine/installer/mal.h"

#include "engine/engine_error.h"
#include "engine/image/wdxg.h"
#include "engine/installer/port_interface.h"
#include "engine/installer/port_layer.h"

MalState mal_state;

namespace QDPIGlobalResources {
RegionAllocator mal;
}

namespace {

// Largest size that align_up can round: 0xFFFFFFFD + 3 would wrap to 0 and pass for an empty
// request.
constexpr uint32_t kMaxAlignable = 0xFFFFFFFCu;

uint32_t align_up(uint32_t x) { return (x + 3u) & ~3u; }
uint32_t align_down(uint32_t x) { return x & ~3u; }

// True when [curr_start, curr_start + aligned size) fits below curr_finish.
// Computed as a difference so that no sum wraps past 2^32; a size that
// cannot be aligned within 32 bits never fits.
bool fits(uint32_t curr_start, uint32_t curr_finish, uint32_t size, uint32_t* aligned) {
  // With curr_start above curr_finish the difference below would wrap to a huge gap, so that case
  // is refused first. A size of 0 fits even when the gap is 0.
  if (size > kMaxAlignable || curr_start > curr_finish) return false;
  *aligned = align_up(size);
  return *aligned <= curr_finish - curr_start;
}

// wdxG.error keeps the first failure of a run.
void set_error(EngineError code) {
  if (wdxG.error == ENGINE_OK) wdxG.error = code;
}

bool tracing() { return (wdxG.flags & IUF_TRACE_ALLOCATOR) != 0; }
uint32_t used_low() { return mal_state.curr_start - mal_state.start; }
uint32_t used_high() { return mal_state.finish - mal_state.curr_finish; }

// Size as the trace lines print it; a size too large to align prints as is.
uint32_t traced_size(uint32_t size) { return size > kMaxAlignable ? size : align_up(size); }

}  // namespace

// Shrinks the range inwards to multiples of 4: base 0x1001 with size 0x100 gives start 0x1004 and
// finish 0x1100.
void region_init(RegionAllocator* r, uint32_t base, uint32_t size) {
  r->start = r->curr_start = align_up(base);
  r->finish = r->curr_finish = align_down(base + size);
}

uint32_t region_allocate(RegionAllocator* r, uint32_t size) {
  uint32_t aligned = 0;
  if (!fits(r->curr_start, r->curr_finish, size, &aligned)) {
    VN_Trace(PortUserData, "Allocation error:\r\nCurrent start: %d\r\nCurrent finish: %d\r\nRequested size: %d",
             r->curr_start, r->curr_finish, traced_size(size));
    return 0;
  }
  uint32_t block = r->curr_start;
  r->curr_start += aligned;
  return block;
}

// The lowered curr_finish is itself the block's address: from 0x2000, a request of 10 bytes is
// rounded to 12 and returns 0x1FF4.
uint32_t region_allocate_from_end(RegionAllocator* r, uint32_t size) {
  uint32_t aligned = 0;
  if (!fits(r->curr_start, r->curr_finish, size, &aligned)) {
    VN_Trace(PortUserData, "Allocation error-\r\nCurrent start: %d\r\nCurrent finish: %d\r\nRequested size: %d",
             r->curr_start, r->curr_finish, traced_size(size));
    return 0;
  }
  r->curr_finish -= aligned;
  return r->curr_finish;
}

// Gives back everything from position upwards in one move. curr_finish is a multiple of 4, so
// rounding an accepted position up cannot carry curr_start past it. A refused position answers 0
// and changes nothing.
uint32_t region_release_start(RegionAllocator* r, uint32_t position) {
  if (position > r->curr_finish) return 0;
  r->curr_start = align_up(position);
  return 1;
}

void region_release_end(RegionAllocator* r, uint32_t position) {
  if (r->curr_start <= position && position <= kMaxAlignable) r->curr_finish = align_up(position);
}

// The return value says nothing about the allocation: a failure shows only as address 0 in
// block_record[2].
uint32_t region_take_block(uint32_t* block_record, uint32_t count, uint32_t size) {
  block_record[0] = count;
  block_record[1] = size;
  block_record[2] = region_allocate_from_end(&QDPIGlobalResources::mal, size);
  return 0;
}

void mal_create(uint32_t base, uint32_t size) {
  mal_state.start = mal_state.curr_start = align_up(base);
  mal_state.finish = mal_state.curr_finish = align_down(base + size);
  if (tracing()) VN_Trace(wdxG.handle, "Vandrel: mal_create size 0x%08x memory_position 0x%08x\n", size, base);
}

// Only records the bounds and reserves nothing in the main arena, so the caller must already own
// this range.
void mal_set_sub_region(uint32_t base, uint32_t size) {
  mal_state.subregion_start = mal_state.subregion_next = align_up(base);
  mal_state.subregion_end = align_down(base + size);
}

// A size of 0 returns the current low position without moving it; arena_alloc_aligned in
// lzma_decoder.cpp uses this to test the alignment before it allocates.
uint32_t mal_allocate(uint32_t size) {
  if (tracing())
    VN_Trace(wdxG.handle, "Vandrel: mal_allocate size 0x%08x curr_start 0x%08x curr_finish 0x%08x\n",
             traced_size(size), used_low(), used_high());
  uint32_t aligned = 0;
  if (!fits(mal_state.curr_start, mal_state.curr_finish, size, &aligned)) {
    set_error(ENGINE_ERR_NO_MEMORY);
    VN_Trace(wdxG.handle, "Vandrel: Not enough memory\n");
    return 0;
  }
  uint32_t block = mal_state.curr_start;
  mal_state.curr_start += aligned;
  return block;
}

uint32_t mal_allocate_from_end(uint32_t size) {
  if (tracing())
    VN_Trace(wdxG.handle,
             "Vandrel: mal_allocate_from_end. request size 0x%08x size 0x%08x curr_start 0x%08x curr_finish 0x%08x\n",
             size, traced_size(size), used_low(), used_high());
  uint32_t aligned = 0;
  if (!fits(mal_state.curr_start, mal_state.curr_finish, size, &aligned)) {
    set_error(ENGINE_ERR_NO_MEMORY);
    VN_Trace(wdxG.handle, "Vandrel: Not enough memory [0x%08x]", ENGINE_ERR_NO_MEMORY);
    return 0;
  }
  mal_state.curr_finish -= aligned;
  return mal_state.curr_finish;
}

uint32_t mal_allocate_sub(uint32_t size) {
  if (mal_state.subregion_start == 0) return mal_allocate(size);
  // Once a request overflows the sub-region, subregion_next stays past its
  // end, so every later request goes to the main arena.
  uint32_t block = mal_state.subregion_next;
  uint32_t aligned = 0;
  // A request that overflows the sub-region sets no error by itself; wdxG.error is written only if
  // the main arena is full too.
  if (mal_state.subregion_next <= mal_state.subregion_end &&
      fits(mal_state.subregion_next, mal_state.subregion_end, size, &aligned)) {
    mal_state.subregion_next += aligned;
    return block;
  }
  mal_state.subregion_next = mal_state.subregion_end + 1;  // end is aligned down: cannot wrap
  return mal_allocate(size);
}

uint32_t mal_set_free_start(uint32_t position) {
  if (tracing())
    VN_Trace(wdxG.handle, "Vandrel: mal_set_free_start curr_start 0x%08x pos 0x%08x\n", used_low(),
             mal_state.curr_start - position);
  if (position > mal_state.curr_finish) return 0;
  mal_state.curr_start = align_up(position);
  return 1;
}

// Makes the same move as mal_set_free_start, but a refused position is neither traced nor
// reported.
void mal_free_start(uint32_t position) {
  if (position > mal_state.curr_finish) return;
  if (tracing())
    VN_Trace(wdxG.handle, "Vandrel: mal_free_start curr_start 0x%08x pos 0x%08x\n", used_low(),
             mal_state.curr_start - position);
  mal_state.curr_start = align_up(position);
}

void mal_set_free_finish(uint32_t position) {
  if (tracing())
    VN_Trace(wdxG.handle, "Vandrel: mal_set_free_finish curr_finish 0x%08x curr_start 0x%08x pos 0x%08x\n",
             used_high(), used_low(), position);
  // The position is the curr_finish saved before the allocation, not the address of the block
  // being freed. The upper bound keeps align_up from wrapping to 0.
  if (position >= mal_state.curr_start && position <= kMaxAlignable) mal_state.curr_finish = align_up(position);
}

void mal_free_to_start() {
  if (tracing()) VN_Trace(wdxG.handle, "Vandrel: mal_free_to_start curr_start 0x%08x\n", used_low());
  mal_state.curr_start = mal_state.start;
}

void mal_free_to_finish() {
  if (tracing()) VN_Trace(wdxG.handle, "Vandrel: mal_free_to_finish curr_finish 0x%08x\n", used_high());
  mal_state.curr_finish = mal_state.finish;
}

void mal_free_all() {
  if (tracing())
    VN_Trace(wdxG.handle, "Vandrel: mal_free_all curr_start 0x%08x curr_finish 0x%08x\n", used_low(), used_high());
  mal_state.curr_start = mal_state.start;
  mal_state.curr_finish = mal_state.finish;
}
