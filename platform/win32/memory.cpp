// The module's side of the memory seam: the host runtime's memory manager, which every
// package of the host shares. Its GetMem raises the runtime's out-of-memory error itself.
#include "platform/memory.h"
#include "platform/win32/runtime_imports.h"

// A memory manager that answers null instead of raising breaks its own contract; the
// caller is given the out-of-memory error it is built to meet rather than a null block it
// would write through.
void* MemAlloc(UInt32 size) {
  void* block = RuntimeGetMem(static_cast<Int32>(size));
  if (block == 0) RefuseAllocation();
  return block;
}
void MemFree(void* block) { RuntimeFreeMem(block); }
// The memory manager takes a signed size and refuses a negative one with its out-of-memory
// error; should it give a block all the same, the block goes back and the caller uses none.
void RefuseAllocation() {
  void* block = RuntimeGetMem(-1);
  if (block != 0) RuntimeFreeMem(block);
}
