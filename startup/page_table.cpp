#include "startup/page_table.h"

extern "C" void page_table_fill(uint32_t* table) {
  // Written in the reset code's order, each range from its top entry down:
  // the default first, then the cached ranges over it, then the exception.
  for (uint32_t i = PAGE_TABLE_ENTRIES; i-- > 0;) table[i] = (i << 20) | SECTION_UNCACHED;
  for (uint32_t i = WT_LAST_LOW + 1; i-- > WT_FIRST_LOW;) table[i] = (i << 20) | SECTION_WRITE_THROUGH;
  for (uint32_t i = WT_LAST_HIGH + 1; i-- > WT_FIRST_HIGH;) table[i] = (i << 20) | SECTION_WRITE_THROUGH;
  table[DMA_SECTION_INDEX] &= ~SECTION_CB_BITS;
}
