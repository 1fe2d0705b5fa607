#include "tests/support/test_memory.h"

#include <cstdlib>
#include <cstring>

#include "platform/memory.h"
#include "platform/runtime_errors.h"
#include "tests/support/host_error.h"

namespace {

int64_t g_live_blocks = 0;
int64_t g_live_bytes = 0;
int64_t g_allocations = 0;
int64_t g_fail_in = 0;
int64_t g_fail_free_in = 0;

// Each block carries its size ahead of the caller's bytes, so frees can be counted too.
struct alignas(16) Header {
  uint64_t size;
};

}  // namespace

void* MemAlloc(UInt32 size) {
  if (g_fail_in > 0 && --g_fail_in == 0) RaiseHostError(kRuntimeOutOfMemory);
  Header* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) RaiseHostError(kRuntimeOutOfMemory);
  header->size = size;
  ++g_allocations;
  ++g_live_blocks;
  g_live_bytes += size;
  return header + 1;
}

void MemFree(void* block) {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  --g_live_blocks;
  g_live_bytes -= static_cast<int64_t>(header->size);
  std::memset(header + 1, 0xDD, header->size);  // a use after free reads garbage, not data
  std::free(header);
  if (g_fail_free_in > 0 && --g_fail_free_in == 0) RaiseHostError(kRuntimeOutOfMemory);
}

void RefuseAllocation() { RaiseHostError(kRuntimeOutOfMemory); }

namespace test_memory {

int64_t LiveBlocks() { return g_live_blocks; }
int64_t LiveBytes() { return g_live_bytes; }
int64_t Allocations() { return g_allocations; }
void FailNth(int64_t n) { g_fail_in = n; }
void FailNthFree(int64_t n) { g_fail_free_in = n; }

}  // namespace test_memory
