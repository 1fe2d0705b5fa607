#include "host/common/fault_points.h"

#include <windows.h>

namespace {

LmFaultPlan g_plan;
LmFaultStats g_stats;

}  // namespace

extern "C" void LmFaultArm(const LmFaultPlan* plan) {
  g_plan = *plan;
  g_stats = LmFaultStats{};
}

extern "C" void LmFaultGetStats(LmFaultStats* out) { *out = g_stats; }

LmFaultKind FaultOnEntry(LmFaultPoint point) {
  if (point <= kFaultNoPoint || point >= kFaultPoints) return kFaultOff;
  const int64_t call = ++g_stats.calls[point];
  if (g_plan.point != point || g_plan.kind == kFaultOff || call != g_plan.occurrence)
    return kFaultOff;
  g_stats.fired = 1;
  if (g_plan.kind == kFaultRaiseBefore) FaultRaise();
  return static_cast<LmFaultKind>(g_plan.kind);
}

uint32_t FaultValue() { return g_plan.value; }

void FaultRaise() {
  RaiseException(g_plan.code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  __builtin_unreachable();
}
