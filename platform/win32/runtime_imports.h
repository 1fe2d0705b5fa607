// What the plug-in module imports from the host runtime, with the runtime's conventions.
#pragma once
#include "platform/host_names.h"
#include "platform/types.h"

extern "C" {
__declspec(dllimport) void* LM_REGISTER RuntimeGetMem(Int32 size) asm(LM_NAME_GET_MEM);
__declspec(dllimport) void LM_REGISTER RuntimeFreeMem(void* block) asm(LM_NAME_FREE_MEM);
}
