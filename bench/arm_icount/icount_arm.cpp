// The bench's ARM program: icount_arm MODE, in the fixture folder. Exit 0
// when the work gave the expected bytes; prints "MODE out_bytes in_bytes".
#include <stdarg.h>

#include "bench/arm_icount/icount_work.h"
#include "board/platform/console_log.h"
#include "tests/arm/target/semihost.h"

namespace {

alignas(8) uint8_t g_ram[0x800000];

struct Line {
  char text[96];
  uint32_t used;
};

int put(int c, void* context) {
  Line* l = static_cast<Line*>(context);
  if (l->used + 1 < sizeof(l->text)) l->text[l->used++] = static_cast<char>(c);
  return c;
}

void print(const char* format, ...) {
  Line l{};
  va_list args;
  va_start(args, format);
  fmt_format(format, args, put, &l);
  va_end(args);
  put('\n', &l);
  l.text[l.used] = 0;
  semihost_write(l.text);
}

}  // namespace

extern "C" int arm_check_main() {
  char mode[16];
  if (!semihost_argument(mode, sizeof(mode))) return 2;
  const IcountResult r = icount_run(mode, semihost_read_file, g_ram);
  print("%s %d %d", mode, r.out_bytes, r.in_bytes);
  return r.ok ? 0 : 1;
}
