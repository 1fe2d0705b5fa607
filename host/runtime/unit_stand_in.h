// Defines a host unit's exported start-up and shut-down routines, as the runtime, the class
// library and the extension interface export them for the unit tables of packages. The
// run-once counter and the log live in the runtime (package_control.h).
#pragma once
#include "host/runtime/package_control.h"
#include "platform/host_names.h"

#define LM_STAND_IN_UNIT(unit)                                                             \
  extern "C" __declspec(dllexport) void LM_REGISTER unit##StandInInitialization()          \
      asm(LM_NAME_UNIT_INITIALIZATION(#unit));                                             \
  extern "C" __declspec(dllexport) void LM_REGISTER unit##StandInFinalization()            \
      asm(LM_NAME_UNIT_FINALIZATION(#unit));                                               \
  void LM_REGISTER unit##StandInInitialization() { LmRuntimeUnitStartup(#unit); }          \
  void LM_REGISTER unit##StandInFinalization() { LmRuntimeUnitShutdown(#unit); }
