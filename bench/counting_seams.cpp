#include "bench/counting_seams.h"

#include <cstdlib>
#include <new>

#include "platform/memory.h"
#include "platform/native/stat_attributes.h"

namespace {
int64_t g_allocations = 0;
int64_t g_os_queries = 0;

void* CountedMalloc(std::size_t size) {
  ++g_allocations;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
}  // namespace

void* MemAlloc(UInt32 size) { return CountedMalloc(size); }
void MemFree(void* block) { std::free(block); }
void RefuseAllocation() { throw std::bad_alloc(); }

UInt32 FileAttributesOf(const char* path) {
  ++g_os_queries;
  return StatFileAttributes(path);
}

// The other tables allocate through operator new; counting it too puts every table's
// allocations per operation on the same scale.
void* operator new(std::size_t size) { return CountedMalloc(size); }
void* operator new[](std::size_t size) { return CountedMalloc(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace bench_seams {
int64_t Allocations() { return g_allocations; }
int64_t OsQueries() { return g_os_queries; }
}  // namespace bench_seams
