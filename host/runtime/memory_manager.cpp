// The stand-in runtime's memory manager, shared by every package loaded in the process as
// the host's is. Blocks are counted (live blocks and bytes, peak bytes), and a switch makes
// the Nth allocation from now fail by raising the runtime's out-of-memory error (another,
// the Nth free raise the host's error before it frees anything).
#include <windows.h>

#include <cstdint>

#include "host/runtime/runtime_control.h"
#include "platform/host_names.h"
#include "platform/runtime_errors.h"
#include "platform/types.h"

extern "C" {
__declspec(dllexport) void* LM_REGISTER StandInGetMem(Int32 size) asm(LM_NAME_GET_MEM);
__declspec(dllexport) void LM_REGISTER StandInFreeMem(void* block) asm(LM_NAME_FREE_MEM);
}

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

}  // namespace

void* LM_REGISTER StandInGetMem(Int32 size) {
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
  return header + 1;
}

void LM_REGISTER StandInFreeMem(void* block) {
  if (g_free_fails_in > 0 && --g_free_fails_in == 0) {
    RaiseException(kHostOperationError, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kLiveMagic) {
    ++g_stats.bad_frees;  // a double free or a foreign block: counted, never touched
    return;
  }
  header->magic = kFreedMagic;
  --g_stats.live_blocks;
  g_stats.live_bytes -= header->size;
  ++g_stats.frees;
  HeapFree(GetProcessHeap(), 0, header);
}

extern "C" void LmRuntimeMemoryStats(LmMemoryStats* out) { *out = g_stats; }
extern "C" void LmRuntimeResetPeak() { g_stats.peak_bytes = g_stats.live_bytes; }
extern "C" void LmRuntimeFailNthAllocation(int64_t n) { g_fail_in = n; }
extern "C" void LmRuntimeFailNthFree(int64_t n) { g_free_fails_in = n; }
