// A fault switch for the calls that the stand-in host's modules answer for the plug-in, and
// for the OS routines that a test host repoints in the plug-in's import table. Each module
// that answers faultable calls has its own copy of the switch (exported as LmFaultArm and
// LmFaultGetStats), so a test arms the same plan in every loaded module and the module that
// owns the named call acts on it.
//
// A plan names one call (the point), what it does wrong, and on which of its calls: the
// occurrence counts the point's calls from the arming on (1 = the next). Every call of every
// point is counted, armed or not, so that a clean run tells a test how many calls each point
// gets.
#pragma once
#include <cstdint>

enum LmFaultPoint : int32_t {
  kFaultNoPoint = 0,
  // The OS, through the plug-in's import slots (answered by the test host).
  kFaultGetModuleHandle,
  kFaultGetProcAddress,
  kFaultVirtualQuery,
  kFaultGetFileAttributes,
  kFaultMessageBox,
  // The compiler module.
  kFaultCppInitialize,
  // The runtime: its memory manager, the interface cast, and the counting behind the
  // plug-in's notifier.
  kFaultGetMem,
  kFaultFreeMem,
  kFaultInterfaceCast,
  kFaultQueryInterface,
  kFaultAddRef,
  kFaultRelease,
  // The IDE services.
  kFaultAddNotifier,
  kFaultRemoveNotifier,
  // The core module's own entries 0 and 6.
  kFaultEntry0,
  kFaultEntry6,
  kFaultPoints
};

enum LmFaultKind : int32_t {
  kFaultOff = 0,         // count only
  kFaultRaiseBefore = 1, // raise `code` before doing anything
  kFaultRaiseAfter = 2,  // do the work, then raise `code`
  kFaultAnswer = 3,      // do the work, then answer `value` (for a point without a result:
                         // the point's own reading of an odd value, see its code)
  kFaultMisbehave = 4,   // a point's own odd behaviour number `value` (see its code)
};

struct LmFaultPlan {
  int32_t point = kFaultNoPoint;
  int32_t kind = kFaultOff;
  int32_t occurrence = 0;
  uint32_t value = 0;
  uint32_t code = 0;  // the structured exception raised
};

struct LmFaultStats {
  int64_t calls[kFaultPoints] = {};  // since the last arming
  int32_t fired = 0;                 // 1 once the planned call has come
};

typedef void (*LmFaultArmFn)(const LmFaultPlan* plan);
typedef void (*LmFaultGetStatsFn)(LmFaultStats* out);
#define LM_FAULT_ARM "LmFaultArm"
#define LM_FAULT_GET_STATS "LmFaultGetStats"

extern "C" {
__declspec(dllexport) void LmFaultArm(const LmFaultPlan* plan);
__declspec(dllexport) void LmFaultGetStats(LmFaultStats* out);
}

// For the module's own faultable calls: counts the call and, when it is the planned one,
// raises for kFaultRaiseBefore or returns the kind the call must act on after its work
// (kFaultOff for every other call).
LmFaultKind FaultOnEntry(LmFaultPoint point);
// What the planned call answers or does (kFaultAnswer, kFaultMisbehave).
uint32_t FaultValue();
// Raises the plan's exception (kFaultRaiseAfter).
[[noreturn]] void FaultRaise();
