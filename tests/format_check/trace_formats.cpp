// Calls of the printf-like firmware routines. Built once as it stands, which
// must compile, and once with BAD_FORMAT set to each broken form, which the
// compiler must refuse.
#include <stdint.h>

#include "board/platform/console_log.h"
#include "engine/installer/port_interface.h"

void trace_calls(void* handle, uint32_t word, const char* text) {
#if BAD_FORMAT == 1
  VN_Trace(handle, "Vandrel: buffers 0x%08% expected 0x%08%\n", word, word);  // unfinished conversions
#elif BAD_FORMAT == 2
  VN_Trace(handle, "Vandrel: %s\n", word);  // a word for a text
#elif BAD_FORMAT == 3
  LOG("size %x\n", sizeof(word) + static_cast<uint64_t>(word));  // 64 bits for a word
#elif BAD_FORMAT == 4
  log_printf("%d %d\n", static_cast<int32_t>(word));  // an argument short
#endif
  VN_Trace(handle, "Vandrel: buffers 0x%08x expected 0x%08x\n", word, word);
  VN_Trace(handle, "Vandrel: %s %d\n", text, static_cast<int32_t>(word));
  LOG("word %x text %s byte %c\n", word, text, static_cast<int>('a'));
  log_printf("%p\n", static_cast<const void*>(text));
}
