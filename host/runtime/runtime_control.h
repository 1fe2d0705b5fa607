// The stand-in runtime's controls for the host program and tests (not part of the host's
// interface the plug-in sees): memory counters and the fail-the-Nth-allocation switch.
#pragma once
#include <cstdint>

#include "host/runtime/runtime_api.h"

struct LmMemoryStats {
  int64_t allocations = 0;
  int64_t frees = 0;
  int64_t live_blocks = 0;
  int64_t live_bytes = 0;
  int64_t peak_bytes = 0;
  int64_t bad_frees = 0;
};


extern "C" {
LM_RUNTIME_API void LmRuntimeMemoryStats(LmMemoryStats* out);
LM_RUNTIME_API void LmRuntimeResetPeak();
// The nth allocation from now (1 = the next) raises the out-of-memory error; 0 switches off.
LM_RUNTIME_API void LmRuntimeFailNthAllocation(int64_t n);
// The nth free from now raises the host's operation error before freeing; 0 switches off.
LM_RUNTIME_API void LmRuntimeFailNthFree(int64_t n);
// While set, freed blocks are held back from the heap, marked freed, so that a second free
// of any of them is counted as a bad free; clearing it gives every held block back.
LM_RUNTIME_API void LmRuntimeHoldFreedBlocks(int32_t hold);
}
