// The memory seam. In the plug-in module every block comes from the host runtime's memory
// manager (packages share it); natively from malloc. MemAlloc never returns null: when no
// memory can be had it raises the runtime's out-of-memory error, which passes to the caller.
#pragma once
#include "platform/types.h"

void* MemAlloc(UInt32 size);
void MemFree(void* block);
// For a block whose size cannot even be counted: raises the error that MemAlloc raises when it
// has no block to give, without asking for one. Returns only where the memory manager gives no
// such error; the caller then uses no block.
void RefuseAllocation();
