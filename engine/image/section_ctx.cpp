/*
 * Keeps a saved engine state for each section, so that the engine can leave one section and take
 * up another. An entry is a copy of wdxG, its extras and an old and a new descriptor, spread over
 * parallel arrays in g_store. section_ctx_alloc has to run first, as it sets the count that index
 * checks use; entries are then saved, sorted by flash base if wanted, and restored by index.
 * Descriptors are relinked whenever their bytes have been copied or moved. With fewer than two
 * sections no copies are made and the live globals serve as the entry.
 */
#include "engine/image/section_ctx.h"

#include "board/platform/mem_ops.h"
#include "engine/image/comp_binding.h"
#include "engine/image/image_ram.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"

namespace {

// All zero is a valid empty store: count 0 makes save and restore refuse any index, and find
// returns -1. A failed allocation leaves it in this state.
struct Store {
  uint32_t count;
  bool copies;                // false: the one entry is the live globals
  ImageUpdateState* wdx;      // count copies of wdxG
  uint8_t* newDescs;          // count x desc size
  uint8_t* oldDescs;          // count x desc size
  SectionExtras* extras;      // count entries
  void** oldTable;            // entry i's old descriptor
  CompDescBinding comp;
};

Store g_store;
SectionExtras g_single_extras;
void* g_single_table[1];

constexpr uint32_t ALIGN = 8;

// Takes `size` bytes aligned to ALIGN from the sub-region allocator.
void* take(uint64_t size) {
  // The sum is tested in 64 bits before the cast, so that an oversized request fails instead of
  // becoming a small one.
  if (size + ALIGN > 0xFFFFFFFFull) {
    if (wdxG.error == 0) wdxG.error = ENGINE_ERR_NO_MEMORY;
    return nullptr;
  }
  const uint32_t a = mal_allocate_sub(static_cast<uint32_t>(size) + ALIGN);
  if (!a) return nullptr;
  const uintptr_t p = reinterpret_cast<uintptr_t>(ram_ptr(a));
  // Rounds up within the ALIGN spare bytes: an address ending in 0x1003 becomes 0x1008, and 0x1000
  // stays as it is.
  return reinterpret_cast<void*>((p + ALIGN - 1) & ~static_cast<uintptr_t>(ALIGN - 1));
}

uint8_t* new_desc(uint32_t i) { return g_store.newDescs + static_cast<uint64_t>(i) * g_store.comp.size; }
uint8_t* old_desc(uint32_t i) { return g_store.oldDescs + static_cast<uint64_t>(i) * g_store.comp.size; }

void relink(void* o, void* n, ImageUpdateState* w) {
  if (g_store.comp.relink && o && n) g_store.comp.relink(o, n, w);
}

// Points table entry i at the live old descriptor, where relink_entry points it at the saved copy.
// A restored entry therefore refers to the live one until it is saved again or the entries are
// sorted.
void relink_live(uint32_t i) {
  relink(g_store.comp.oldDesc, g_store.comp.newDesc, &wdxG);
  if (i < g_store.count) g_store.oldTable[i] = g_store.comp.oldDesc;
}

// With a descriptor size of 0 both pointers are null, so relink does nothing and the table entry
// is null.
void relink_entry(uint32_t i) {
  relink(old_desc(i), new_desc(i), &g_store.wdx[i]);
  g_store.oldTable[i] = g_store.comp.size ? old_desc(i) : nullptr;
}

void swap_bytes(uint8_t* a, uint8_t* b, uint32_t n) {
  for (uint32_t k = 0; k < n; k++) {
    const uint8_t t = a[k];
    a[k] = b[k];
    b[k] = t;
  }
}

// The parallel arrays have to move together, or an entry would mix two sections. oldTable is not
// swapped; the caller rebuilds it with relink_entry.
void swap_entries(uint32_t a, uint32_t b) {
  swap_bytes(reinterpret_cast<uint8_t*>(&g_store.wdx[a]), reinterpret_cast<uint8_t*>(&g_store.wdx[b]),
             sizeof(ImageUpdateState));
  swap_bytes(reinterpret_cast<uint8_t*>(&g_store.extras[a]), reinterpret_cast<uint8_t*>(&g_store.extras[b]),
             sizeof(SectionExtras));
  if (g_store.comp.size) {
    swap_bytes(new_desc(a), new_desc(b), g_store.comp.size);
    swap_bytes(old_desc(a), old_desc(b), g_store.comp.size);
  }
}

}  // namespace

EngineError section_ctx_alloc(uint32_t count) {
  mem_set(&g_store, 0, sizeof(g_store));
  g_store.comp = comp_desc_binding();
  // Size 0 stands for no descriptors in the rest of the code, so a binding with just one of the
  // two is treated as having none.
  if (!g_store.comp.oldDesc || !g_store.comp.newDesc) g_store.comp.size = 0;
  if (count < 2) {
    g_store.count = count;
    g_store.extras = &g_single_extras;
    g_store.oldTable = g_single_table;
    g_single_table[0] = g_store.comp.oldDesc;
    return 0;
  }
  const uint64_t n = count;
  g_store.wdx = static_cast<ImageUpdateState*>(take(n * sizeof(ImageUpdateState)));
  if (g_store.wdx && g_store.comp.size) {
    g_store.newDescs = static_cast<uint8_t*>(take(n * g_store.comp.size));
    if (g_store.newDescs) g_store.oldDescs = static_cast<uint8_t*>(take(n * g_store.comp.size));
  }
  if (g_store.wdx && (!g_store.comp.size || g_store.oldDescs))
    g_store.extras = static_cast<SectionExtras*>(take(n * sizeof(SectionExtras)));
  if (g_store.extras) g_store.oldTable = static_cast<void**>(take(n * sizeof(void*)));
  // Each allocation is tried only if the ones before it succeeded, so a null in this last one
  // reveals a failure anywhere in the chain.
  if (!g_store.oldTable) {
    const EngineError e = wdxG.error ? wdxG.error : ENGINE_ERR_NO_MEMORY;
    mem_set(&g_store, 0, sizeof(g_store));
    return wdxG.error = e;
  }
  g_store.count = count;
  g_store.copies = true;
  for (uint32_t i = 0; i < count; i++) {
    mem_set(&g_store.extras[i], 0, sizeof(SectionExtras));
    g_store.wdx[i].sectionIndex = 0xFFFF;  // matches no section until saved
    g_store.oldTable[i] = nullptr;
  }
  return 0;
}

EngineError section_ctx_save(uint32_t i, const SectionExtras& extras) {
  if (i >= g_store.count) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  // The live globals already are the entry, so nothing but the extras needs storing.
  if (!g_store.copies) {
    g_single_extras = extras;
    relink_live(i);
    return 0;
  }
  mem_copy(&g_store.wdx[i], &wdxG, sizeof(ImageUpdateState));
  g_store.extras[i] = extras;
  if (g_store.comp.size) {
    mem_copy(new_desc(i), g_store.comp.newDesc, g_store.comp.size);
    mem_copy(old_desc(i), g_store.comp.oldDesc, g_store.comp.size);
  }
  relink_entry(i);
  return 0;
}

// With copies this replaces the whole of wdxG, its error and resume point included, by what was
// saved. Values that must survive the switch have to be saved first or carried over by the caller.
EngineError section_ctx_restore(uint32_t i, SectionExtras* extras) {
  if (i >= g_store.count) return wdxG.error = ENGINE_ERR_CORRUPT_DATA;
  if (g_store.copies) {
    mem_copy(&wdxG, &g_store.wdx[i], sizeof(ImageUpdateState));
    if (g_store.comp.size) {
      mem_copy(g_store.comp.newDesc, new_desc(i), g_store.comp.size);
      mem_copy(g_store.comp.oldDesc, old_desc(i), g_store.comp.size);
    }
  }
  *extras = g_store.extras[g_store.copies ? i : 0];
  relink_live(i);
  return 0;
}

// Looks up by sectionIndex, not by position, because the two can differ once the entries are
// sorted. The first match wins.
int32_t section_ctx_find(uint32_t id) {
  if (wdxG.sectionCount == 0) return -1;
  for (uint32_t i = 0; i < g_store.count; i++) {
    const uint32_t saved = g_store.copies ? g_store.wdx[i].sectionIndex : wdxG.sectionIndex;
    if (saved == id) return static_cast<int32_t>(i);
  }
  return -1;
}

void section_ctx_sort() {
  if (!g_store.copies) return;
  // Insertion sort: stable, and the entries are few.
  for (uint32_t i = 1; i < g_store.count; i++) {
    for (uint32_t j = i; j > 0; j--) {
      // The signed difference orders bases less than 2^31 apart: 0x5000 after 0x9000 gives
      // -0x4000, so the two are swapped. Equal bases give 0 and keep their order.
      const int32_t d = static_cast<int32_t>(g_store.wdx[j].sectionBase - g_store.wdx[j - 1].sectionBase);
      if (d >= 0) break;
      swap_entries(j, j - 1);
    }
  }
  // Runs after all the moves, since the descriptors have changed places and the table still
  // reflects the old order.
  for (uint32_t i = 0; i < g_store.count; i++) relink_entry(i);
}

uint32_t section_ctx_count() { return g_store.count; }

void* section_ctx_old_desc(uint32_t i) { return i < g_store.count ? g_store.oldTable[i] : nullptr; }
