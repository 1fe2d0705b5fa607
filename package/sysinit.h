// SysInit, the runtime's unit that every package module carries for itself: the module's
// TLibModule record, the handling of the module's entry point, and SysInit's own pair of
// unit routines, first in the unit table.
#pragma once
#include "abi/types.h"

// Called by the module's entry point with what the operating system passed it. Acts on
// process attach (registers the module with the runtime) and process detach (unregisters
// it); every other reason is ignored.
void SysInitHandleEntry(void* instance, UInt32 reason);

void LM_REGISTER SysInitInitialization();
void LM_REGISTER SysInitFinalization();
