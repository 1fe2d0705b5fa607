// The module's side of the memory seam: the host runtime's memory manager, which every
// package of the host shares. Its GetMem raises the runtime's out-of-memory error itself.
#include "platform/memory.h"
#include "platform/win32/runtime_imports.h"

void* MemAlloc(UInt32 size) { return RuntimeGetMem(static_cast<Int32>(size)); }
void MemFree(void* block) { RuntimeFreeMem(block); }
