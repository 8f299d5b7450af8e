// The code tables of a section: the CodeRegion lists and fix-up tables at
// the head of stream 1, then the translation tables of streams 4 and 5.
#include "engine/image/image_ram.h"
#include "engine/image/region_lists.h"
#include "engine/image/sector_rebuild.h"
#include "engine/image/wdxg.h"

EngineError read_code_tables(ApplyContext* ctx, DeltaStream* s1) {
  FixupState* f = &ctx->fixups;
  f->twoLists = (wdxG.flags2 & F2_TWO_LISTS) ? 1 : 0;
  // Lists 1, 3, 4, 5 and 2, as the fix-up tables take them.
  if (const EngineError e = read_region_lists(s1, &f->lists)) return e;
  if (const EngineError e = read_fixup_tables(f, s1)) return e;
  if (const EngineError e = read_translation_tables(&ctx->translation)) return e;
  f->translation = ram_addr(&ctx->translation);
  ctx->tablesPresent = 1;
  return 0;
}
