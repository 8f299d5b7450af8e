#include "engine/image/comp_binding.h"

#include "board/platform/bus_addr.h"
#include "codecs/comp_image_desc.h"
#include "engine/image/block_cache.h"
#include "engine/image/comp_pending.h"
#include "engine/image/comp_types.h"
#include "engine/image/comp_update.h"
#include "engine/image/image_ram.h"

// The descriptors live with the codecs; a program linked without them has
// none (see comp_types.cpp).
#pragma weak comp_old_desc
#pragma weak comp_new_desc

namespace {

bool have_descriptors() { return &comp_old_desc != nullptr && &comp_new_desc != nullptr; }

// The descriptors' links are engine addresses: the live globals and wdxG
// get theirs here (no effect on the handset).
void relink_descs(void* old_desc, void* new_desc, ImageUpdateState* wdx) {
  bus_region_register(&comp_old_desc, sizeof(CompImageDesc));
  bus_region_register(&comp_new_desc, sizeof(CompImageDesc));
  bus_region_register(&wdxG, sizeof(wdxG));
  CompImageDesc* o = static_cast<CompImageDesc*>(old_desc);
  CompImageDesc* n = static_cast<CompImageDesc*>(new_desc);
  n->other = ram_addr(o);
  o->other = ram_addr(n);
  o->coreState = n->coreState = ram_addr(wdx);
}

}  // namespace

CompDescBinding comp_desc_binding() {
  if (!have_descriptors()) return CompDescBinding{nullptr, nullptr, 0, nullptr};
  return CompDescBinding{&comp_old_desc, &comp_new_desc, sizeof(CompImageDesc), relink_descs};
}

// The types comp_set_type installs codecs for (none in a program linked
// without them).
bool comp_type_supported(uint32_t type) { return type == 0 || comp_type_has_codecs(type) != 0; }

EngineError comp_run_saved_section() {
  if (!have_descriptors()) {
    if (wdxG.error == 0) wdxG.error = ENGINE_ERR_UNSUPPORTED_COMPRESSION;
    return wdxG.error;
  }
  // The codec table, the flavour, the block cache and the window history
  // are globals that later sections of the scout replaced.
  uint32_t align = 1;
  if (const EngineError e = comp_set_type(wdxG.compType, &align, &comp_old_desc)) return e;
  if (const EngineError e = comp_set_type(wdxG.compType, &align, &comp_new_desc)) return e;
  comp_window_forget();
  if (block_cache_init()) return wdxG.error ? wdxG.error : (wdxG.error = ENGINE_ERR_NO_MEMORY);
  return comp_update_sectors();
}
