// The stand-in compiler module: it remembers the record that CppInitialize last gave it and
// makes its per-path callbacks through that record, as the host's compiler does. Every
// CppInitialize is logged with its argument. CppInitialize is a fault point
// (host/common/fault_points.h): it may raise before taking the record or after.
#include <windows.h>

#include <vector>

#include "host/common/fault_points.h"
#include "host/compiler/compiler_control.h"
#include "abi/host_routines.h"

LM_COMPILER_ROUTINES(LM_HOST_EXPORT_PLAIN)

namespace {

TCppCallbacks* g_current = nullptr;
int32_t g_fail_countdown = 0;
int32_t g_fail_how = 0;
uint32_t g_fail_code = 0;
std::vector<TCppCallbacks*>& InitLog() {
  static std::vector<TCppCallbacks*> log;
  return log;
}

// Counts the call down on entry; the failing call raises at its point.
void RaiseIfFailing(int32_t when) {
  if (when == 1 && g_fail_countdown > 0) --g_fail_countdown;
  if (g_fail_how != when || g_fail_countdown != 0) return;
  g_fail_how = 0;
  RaiseException(g_fail_code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

}  // namespace

extern "C" void LM_STDCALL CppInitialize(TCppCallbacks* record) {
  RaiseIfFailing(1);
  const LmFaultKind fault = FaultOnEntry(kFaultCppInitialize);
  g_current = record;
  InitLog().push_back(record);
  RaiseIfFailing(2);
  if (fault == kFaultRaiseAfter) FaultRaise();
}

extern "C" {

__declspec(dllexport) TCppCallbacks* LmCompilerCurrentRecord() { return g_current; }

__declspec(dllexport) int32_t LmCompilerInitCalls() {
  return static_cast<int32_t>(InitLog().size());
}

__declspec(dllexport) TCppCallbacks* LmCompilerInitArgument(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= InitLog().size()) return nullptr;
  return InitLog()[static_cast<size_t>(index)];
}

__declspec(dllexport) void LmCompilerResetLog() { InitLog().clear(); }

__declspec(dllexport) void LmCompilerFailNthInit(int32_t nth, int32_t how, uint32_t code) {
  g_fail_countdown = nth;
  g_fail_how = nth > 0 ? how : 0;
  g_fail_code = code;
}

__declspec(dllexport) bool LmCompilerCall(int32_t entry, const char* path, Int32* result) {
  if (g_current == nullptr || entry < 0 || entry >= static_cast<int32_t>(kCallbackEntries))
    return false;
  TPathCallback callback = PathEntry(g_current, static_cast<UInt32>(entry));
  if (callback == nullptr) return false;
  *result = callback(path);
  return true;
}

}  // extern "C"
