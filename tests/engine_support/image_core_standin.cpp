// Stand-in for the image core until it is linked: records every
// update_image call and reads the delta header through the port dispatch,
// so that the variant and the delta base in force at the call show.
#include "tests/engine_support/image_core_standin.h"

#include "engine/engine_addr.h"
#include "engine/image/update_image.h"
#include "engine/image/wdxg.h"
#include "engine/installer/mal.h"
#include "engine/installer/port_layer.h"

ImageUpdateState wdxG;

namespace engine_test {
namespace {
// Calls pile up here for the life of the process, so a test that counts them has to clear them
// itself.
ImageCoreStandIn g_core;
}
ImageCoreStandIn& image_core() { return g_core; }
}  // namespace engine_test

uint32_t image_kri_version() { return KRI_VERSION; }
uint32_t image_scout_version() { return KRI_SCOUT_VERSION; }

// Fills the range between the allocator's current bounds with a test pattern and reads the first
// word back. Whatever was stored in that range is lost, so it must run before the range holds
// data. An empty range passes untouched.
EngineError check_memory() {
  uint32_t lo = mal_state.curr_start;
  uint32_t hi = mal_state.curr_finish;
  if (hi > lo) {
    uint32_t* words = eng_ptr<uint32_t>(lo);
    words[0] = 4321;
    for (uint32_t i = 1; i < (hi - lo) / 4; ++i) words[i] = 1234;
    uint32_t v = words[0];
    if (v != 4321) {
      wdxG.error = ENGINE_ERR_RAM_TEST;
      return ENGINE_ERR_RAM_TEST;
    }
  }
  return ENGINE_OK;
}

EngineError update_image(void* handle, uint32_t image_start, uint32_t image_size, uint32_t ram_start,
                         uint32_t ram_size, uint32_t internal_ram_start, uint32_t internal_ram_size,
                         const uint32_t* bckbuffer, uint32_t num_buff, uint32_t op, uint32_t resume_size,
                         const uint32_t* resume_block) {
  // Bits 8 to 26 are saved before the state is cleared and put back before the header read,
  // because the port dispatch looks at wdxG.flags.
  uint32_t kept = wdxG.flags & 0x07FFFF00u;
  wdxG = ImageUpdateState{};
  wdxG.flags = kept;
  wdxG.handle = handle;
  // The initialisers follow the field order of UpdateImageCall. The two empty braces are the
  // vectors filled below, and the 0 is header_read.
  engine_test::UpdateImageCall c{handle, image_start, image_size, ram_start, ram_size, internal_ram_start,
                                 internal_ram_size, {}, num_buff, op, resume_size, {}, PortVariant,
                                 DeltaBaseOffset, 0, kept};
  for (uint32_t i = 0; i < num_buff && bckbuffer; ++i) c.bckbuffer.push_back(bckbuffer[i]);
  // resume_size counts bytes, so 8 gives two words. A null pointer leaves the vector empty.
  for (uint32_t i = 0; i < resume_size / 4 && resume_block; ++i) c.resume_block.push_back(resume_block[i]);
  uint8_t header[88];
  c.header_read = port_get_delta(handle, header, 0, sizeof header);
  // Recorded before the result is tested, so a refused header read also leaves a call to inspect.
  engine_test::image_core().calls.push_back(c);
  if (c.header_read != ENGINE_OK) return wdxG.error = c.header_read;
  return wdxG.error = engine_test::image_core().answer;
}

uint32_t ImageByteOrder;
