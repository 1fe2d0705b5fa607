// The stand-in runtime's memory manager, shared by every package loaded in the process as
// the host's is. Blocks are counted (live blocks and bytes, peak bytes), and a switch makes
// the Nth allocation from now fail by raising the runtime's out-of-memory error (another,
// the Nth free raise the host's error before it frees anything). Both routines are fault
// points (host/common/fault_points.h): GetMem may raise before or after allocating (the block
// it made is then given back, as the caller never sees it) or answer null; FreeMem may raise
// before freeing (the block stays live) or after. While freed blocks are held back, a freed
// block keeps its header's freed mark and its bytes, so a second free of it is always counted
// and never reaches the heap.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "host/common/fault_points.h"
#include "host/runtime/runtime_control.h"
#include "abi/host_routines.h"
#include "abi/runtime_errors.h"
#include "abi/types.h"

LM_RUNTIME_MEMORY_ROUTINES(LM_HOST_EXPORT)

namespace {

struct alignas(8) BlockHeader {
  uint32_t size;
  uint32_t magic;
};
const uint32_t kLiveMagic = 0x4C4D4D4Du;
const uint32_t kFreedMagic = 0x46524545u;

LmMemoryStats g_stats;
int64_t g_fail_in = 0;
int64_t g_free_fails_in = 0;
bool g_hold_freed = false;
std::vector<BlockHeader*> g_held;  // freed blocks not yet given back to the heap

void GiveBack(BlockHeader* header) { HeapFree(GetProcessHeap(), 0, header); }

}  // namespace

extern "C" void* LM_REGISTER RuntimeGetMem(Int32 size) {
  const LmFaultKind fault = FaultOnEntry(kFaultGetMem);
  if (size < 0 || (g_fail_in > 0 && --g_fail_in == 0)) {
    RaiseException(kRuntimeOutOfMemory, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
  void* raw = HeapAlloc(GetProcessHeap(), 0, sizeof(BlockHeader) + static_cast<uint32_t>(size));
  if (raw == nullptr) RaiseException(kRuntimeOutOfMemory, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  BlockHeader* header = static_cast<BlockHeader*>(raw);
  header->size = static_cast<uint32_t>(size);
  header->magic = kLiveMagic;
  ++g_stats.allocations;
  ++g_stats.live_blocks;
  g_stats.live_bytes += size;
  if (g_stats.live_bytes > g_stats.peak_bytes) g_stats.peak_bytes = g_stats.live_bytes;
  if (fault == kFaultRaiseAfter) {
    RuntimeFreeMem(header + 1);
    FaultRaise();
  }
  if (fault == kFaultAnswer) {
    RuntimeFreeMem(header + 1);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(FaultValue()));
  }
  return header + 1;
}

extern "C" void LM_REGISTER RuntimeFreeMem(void* block) {
  if (g_free_fails_in > 0 && --g_free_fails_in == 0) {
    RaiseException(kHostOperationError, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
  if (block == nullptr) return;
  const LmFaultKind fault = FaultOnEntry(kFaultFreeMem);
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kLiveMagic) {
    ++g_stats.bad_frees;  // a double free or a foreign block: counted, never touched
    return;
  }
  header->magic = kFreedMagic;
  --g_stats.live_blocks;
  g_stats.live_bytes -= header->size;
  ++g_stats.frees;
  if (g_hold_freed) {
    g_held.push_back(header);
  } else {
    GiveBack(header);
  }
  if (fault == kFaultRaiseAfter) FaultRaise();
}

extern "C" void LmRuntimeMemoryStats(LmMemoryStats* out) { *out = g_stats; }
extern "C" void LmRuntimeResetPeak() { g_stats.peak_bytes = g_stats.live_bytes; }
extern "C" void LmRuntimeFailNthAllocation(int64_t n) { g_fail_in = n; }
extern "C" void LmRuntimeFailNthFree(int64_t n) { g_free_fails_in = n; }

extern "C" void LmRuntimeHoldFreedBlocks(int32_t hold) {
  g_hold_freed = hold != 0;
  if (g_hold_freed) return;
  for (BlockHeader* header : g_held) GiveBack(header);
  g_held.clear();
}
