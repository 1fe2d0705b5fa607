// What a package module imports from the host runtime for its own loading and unloading: the
// unit table's PackageLoad and PackageUnload, module registration, and the language
// resource-module lookup. The runtime's register convention throughout.
#pragma once
#include "platform/host_names.h"
#include "platform/package.h"
#include "platform/types.h"

extern "C" {
__declspec(dllimport) void LM_REGISTER RuntimePackageLoad(const PackageInfoTable* table)
    asm(LM_NAME_PACKAGE_LOAD);
__declspec(dllimport) void LM_REGISTER RuntimePackageUnload(const PackageInfoTable* table)
    asm(LM_NAME_PACKAGE_UNLOAD);
__declspec(dllimport) void LM_REGISTER RuntimeRegisterModule(TLibModule* module)
    asm(LM_NAME_REGISTER_MODULE);
__declspec(dllimport) void LM_REGISTER RuntimeUnregisterModule(TLibModule* module)
    asm(LM_NAME_UNREGISTER_MODULE);
// A language resource module for the module file at path (a full path), or 0 when there is
// none.
__declspec(dllimport) void* LM_REGISTER RuntimeLoadResourceModule(const char* path)
    asm(LM_NAME_LOAD_RESOURCE_MODULE);
}
