// The host runtime's errors, raised as structured exceptions with these codes. The plug-in
// raises and catches none of them; the stand-in runtime raises them and the tests look for
// them.
#pragma once
#include "abi/types.h"

const UInt32 kRuntimeOutOfMemory = 0xE0EDF001u;    // the memory manager has no block to give
const UInt32 kRuntimeInterfaceCast = 0xE0EDF002u;  // an interface cast by GUID was refused
const UInt32 kHostOperationError = 0xE0EDF0FFu;    // any error of the host's own operations
