// The stand-in runtime's object counters for tests (not part of the host's interface the
// plug-in sees): how many reference-counted objects its _Release has destroyed, and how many
// interface casts it refused.
#pragma once
#include <cstdint>

#include "host/runtime/runtime_api.h"

struct LmObjectStats {
  int64_t destroyed = 0;
  const void* last_destroyed = nullptr;
  int64_t casts = 0;
  int64_t casts_refused = 0;
};


extern "C" {
LM_RUNTIME_API void LmRuntimeObjectStats(LmObjectStats* out);
}
