// Native side of the memory seam: malloc, and an exception when it has nothing to give,
// as the host runtime's memory manager raises its out-of-memory error.
#include "platform/memory.h"

#include <cstdlib>
#include <new>

void* MemAlloc(UInt32 size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void MemFree(void* block) { std::free(block); }
void RefuseAllocation() { throw std::bad_alloc(); }
