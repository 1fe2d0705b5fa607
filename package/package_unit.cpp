// The package's own unit (Quillmere, or Quillmere50 in the version-5 build): the unit table,
// the exports through which the host's package loader starts and stops the package, and the
// module's entry point. The export names are given by the module's .def file; the routines
// here have plain internal names.
//
// The unit table lists, in start-up order: SysInit's routines, those of the host units the
// main unit depends on (each imported from the package that exports it), the package unit's
// own, and last the main unit's.
#include "package/main_unit.h"
#include "package/sysinit.h"
#include "variant/variant.h"
#include "abi/package.h"
#include "abi/host_imports.h"
#include "state/plugin_state.h"

// The host units' routines, reached through the import thunks so that their addresses are
// link-time constants and the table needs no code to fill it.
#define LM_DECLARE_HOST_UNIT(unit) LM_HOST_UNIT_ROUTINES(LM_HOST_THUNK, unit)
LM_HOST_UNITS(LM_DECLARE_HOST_UNIT)
#undef LM_DECLARE_HOST_UNIT

namespace {

// The package unit has no work of its own; it keeps the counter rule.
void LM_REGISTER PackageUnitInitialization() { UnitStartupDue(PluginState.PackageUnitCounter); }
void LM_REGISTER PackageUnitFinalization() { UnitShutdownDue(PluginState.PackageUnitCounter); }

#define LM_HOST_UNIT_ENTRY(unit) {&unit##Initialization, &unit##Finalization},
const PackageUnitEntry UnitEntries[] = {
    {&SysInitInitialization, &SysInitFinalization},
    LM_HOST_UNITS(LM_HOST_UNIT_ENTRY)
    {&PackageUnitInitialization, &PackageUnitFinalization},
    {&MainUnitInitialization, &MainUnitFinalization},
};
#undef LM_HOST_UNIT_ENTRY

const PackageInfoTable UnitTable = {sizeof(UnitEntries) / sizeof(UnitEntries[0]), UnitEntries};

}  // namespace

// The exports (names in the .def file). Initialize and Finalize hand the table to the
// runtime, which runs the start-ups in table order and the shut-downs in reverse.
extern "C" {

void LM_REGISTER PackageLoad() { RuntimePackageLoad(&UnitTable); }

void LM_REGISTER PackageUnload() { RuntimePackageUnload(&UnitTable); }

const PackageInfoTable* LM_REGISTER GetPackageInfoTable() { return &UnitTable; }

// The module's entry point, called by the operating system on process and thread attach and
// detach. SysInit acts on the process events only; the module always reports success.
Int32 LM_STDCALL PackageEntry(void* instance, UInt32 reason, void*) {
  SysInitHandleEntry(instance, reason);
  return 1;
}

}  // extern "C"
