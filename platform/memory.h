// The memory seam. In the plug-in module every block comes from the host runtime's memory
// manager (packages share it); natively from malloc. MemAlloc never returns null: when no
// memory can be had it raises the runtime's out-of-memory error, which passes to the caller.
#pragma once
#include "platform/types.h"

void* MemAlloc(UInt32 size);
void MemFree(void* block);
