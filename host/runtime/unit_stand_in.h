// Defines a host unit's exported start-up and shut-down routines, as the runtime, the class
// library and the extension interface export them for the unit tables of packages. The
// run-once counter and the log live in the runtime (package_control.h).
#pragma once
#include "host/runtime/package_control.h"
#include "abi/host_routines.h"

#define LM_STAND_IN_UNIT(unit)                                                          \
  LM_HOST_UNIT_ROUTINES(LM_HOST_EXPORT, unit)                                           \
  extern "C" void LM_REGISTER unit##Initialization() { LmRuntimeUnitStartup(#unit); }   \
  extern "C" void LM_REGISTER unit##Finalization() { LmRuntimeUnitShutdown(#unit); }
