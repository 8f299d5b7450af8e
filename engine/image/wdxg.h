// wdxG: the image update's one global state block.
// (The image core defines the whole record; other engine parts use the
// fields named here.)
#pragma once
#include <stdint.h>

#include "engine/engine_error.h"

struct ImageUpdateState {
  EngineError error;  // first failure of the run; 0 while all is well
  void* handle;       // caller's user data: first argument of every port call
  uint32_t flags;     // ImageUpdateFlags
};

extern ImageUpdateState wdxG;
