/*
 * Hands out a constant version text; sizeof makes the copy include the NUL.
 */
#include "agent/agent_main.h"
#include "board/platform/mem_ops.h"

namespace {
constexpr char ENGINE_VERSION[] = "6,2,29,19";
}

int32_t engine_version_string(char* buffer) {
  mem_copy(buffer, ENGINE_VERSION, sizeof ENGINE_VERSION);
  return 0;
}
