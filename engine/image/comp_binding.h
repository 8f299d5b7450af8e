// What the section contexts and the head check need of the compressed-image
// path: its two image descriptors (old and new, globals beside wdxG) as
// plain bytes with their relink, which CompressionType values it updates,
// and the run of a saved compressed section (Op 100).
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"
#include "engine/image/wdxg.h"

// Points the two descriptors at each other and at their owning wdxG copy.
using CompDescRelinkFn = void (*)(void* old_desc, void* new_desc, ImageUpdateState* wdx);

struct CompDescBinding {
  void* oldDesc;  // the live old descriptor, or null when there is none
  void* newDesc;  // the live new descriptor, or null
  uint32_t size;  // bytes of one descriptor; 0: nothing to save
  CompDescRelinkFn relink;  // may be null
};

// The live descriptors; {null, null, 0, null} without a compressed path.
CompDescBinding comp_desc_binding();

// True when a section with this CompressionType (DeltaFlags bits 0-3) can be
// updated; type 0 (a plain image) always can.
bool comp_type_supported(uint32_t type);

// Op 100 for a restored compressed section: re-installs its codecs and
// updates its sectors. 0, or the failure (also in wdxG.error).
EngineError comp_run_saved_section();
