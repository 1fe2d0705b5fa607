// What a package module and the host runtime share at run time: the unit table that the
// package hands to the runtime's PackageLoad and PackageUnload, and the TLibModule record by
// which a module registers itself with the runtime when it is loaded.
#pragma once
#include "abi/package_info.h"
#include "abi/types.h"

// A unit's start-up or shut-down routine (register convention; no arguments).
typedef void(LM_REGISTER* TUnitRoutine)();

// One unit's pair of routines. Either may be null: the runtime then skips it.
struct PackageUnitEntry {
  TUnitRoutine Init;
  TUnitRoutine FInit;
};

// The unit table, in start-up order; shut-downs run in the reverse order.
struct PackageInfoTable {
  Int32 UnitCount;
  const PackageUnitEntry* UnitInfo;
};

// A loaded module as the runtime knows it. The module owns the record (it is storage of the
// module itself); the runtime links it into its list between RegisterModule and
// UnregisterModule and reads Instance and ResInstance.
struct TLibModule {
  TLibModule* Next;
  void* Instance;     // the module's own handle
  void* ResInstance;  // where its resources come from: Instance, or a language resource module
  Int32 Reserved;
};

// The counter rule that every unit routine of a package follows: the unit's counter is 0 at
// load; a start-up lowers it and does the unit's work only when it was 0 before; a shut-down
// raises it and does the work only when it is 0 afterwards. Calls pair up like brackets.
inline bool UnitStartupDue(Int32& counter) { return counter-- == 0; }
inline bool UnitShutdownDue(Int32& counter) { return ++counter == 0; }

#if !defined(RC_INVOKED)
static_assert(LM_PLUGIN_PACKAGE_FLAGS == (LM_PACKAGE_KIND_PACKAGE | LM_PACKAGE_PRODUCER_CPP |
                                          LM_PACKAGE_FLAG_DESIGN_ONLY |
                                          LM_PACKAGE_FLAG_NEVER_BUILD),
              "the plug-in's package flags");
static_assert(LM_UNIT_FLAG_PACKAGE_UNIT_RC[0] == LM_UNIT_FLAG_PACKAGE_UNIT &&
                  LM_UNIT_FLAG_PER_MODULE_RC[0] == LM_UNIT_FLAG_PER_MODULE &&
                  LM_UNIT_FLAG_NONE_RC[0] == 0,
              "the resource compiler's unit flags");
#endif
