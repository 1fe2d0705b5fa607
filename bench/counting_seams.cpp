#include "bench/counting_seams.h"

#include <cstdlib>
#include <new>

#include "seams/native_control.h"

namespace {
int64_t g_new_calls = 0;

void* CountedNew(std::size_t size) {
  ++g_new_calls;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
}  // namespace

// The other tables allocate through operator new; counting it too puts every table's
// allocations per operation on the same scale as the memory seam's.
void* operator new(std::size_t size) { return CountedNew(size); }
void* operator new[](std::size_t size) { return CountedNew(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace bench_seams {
int64_t Allocations() { return native_seams::Allocations() + g_new_calls; }
int64_t OsQueries() { return native_seams::FileQueries(); }
}  // namespace bench_seams
