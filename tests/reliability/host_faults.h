// The faulty host that the host-fault matrix and the fault soak share: the table of faults
// (every call the plug-in makes into the host and the OS, and how each may go wrong), the
// switch that arms one of them in every module of the process, and the OS routines of the
// plug-in's import table, repointed so that the switch reaches them too.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

#include "host/common/fault_points.h"
#include "host/program/import_slots.h"
#include "platform/runtime_errors.h"

namespace faults {

// The error every raising fault raises.
const uint32_t kFaultCode = kHostOperationError;

struct Variant {
  int32_t kind;
  uint32_t value;
  const char* name;
  // Blocks the fault itself may keep live: a free the host refused, or a count it took or
  // failed to give back, so that the object it counts is never freed. They are the host's.
  int host_keeps = 0;
};

struct PointCases {
  LmFaultPoint point;
  const char* name;
  std::vector<Variant> variants;
  bool refused_routine = false;  // the point is only reached when the routine is refused
};

// Every faulty call with the ways it goes wrong, in the matrix's order.
std::vector<PointCases> PointTable();

// The fault switch of every module of the process that has one.
struct Switches {
  std::vector<LmFaultArmFn> arm;
  std::vector<LmFaultGetStatsFn> stats;

  // Looks for the switches among the modules loaded now.
  void Find();
  void Arm(const LmFaultPlan& plan) const;
  void Disarm() const { Arm(LmFaultPlan{}); }
  LmFaultStats Sum() const;
  bool Fired() const { return Sum().fired != 0; }
};

// The plug-in's imports of the OS routines that the switch reaches (GetModuleHandleA,
// GetProcAddress, VirtualQuery, GetFileAttributesA, MessageBoxA), repointed while a module is
// attached. Message boxes are counted, never shown.
class FaultyOs {
public:
  // Once per process, before any fault is armed: the odd addresses some faults answer.
  static void Prepare();
  static int64_t MessageBoxes();

  void Attach(HMODULE module);
  void Detach();

private:
  lmhost::ImportPatch patches_[5];
};

}  // namespace faults
