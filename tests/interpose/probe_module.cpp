// Test equipment, never shipped: a module made of the plug-in's own objects with a few
// exports through which the interposition tests drive installation and restore, and make
// and free the compile cache that the wrappers need.
#include "cache/compile_cache.h"
#include "hook/call_guard.h"
#include "hook/interpose.h"
#include "abi/types.h"

extern "C" {

__declspec(dllexport) void ProbeInstall() { InstallCallbackHook(); }
__declspec(dllexport) void ProbeRestore() { RestoreCallbackHook(); }
__declspec(dllexport) TCppCallbacks* ProbeHookedCallbacks() { return &PluginState.HookedCallbacks; }
__declspec(dllexport) void ProbeMakeCache() {
  PluginState.CompileCache = TCompileCache::Create();
  ArmCacheGuard();
}
__declspec(dllexport) void ProbeFreeCache() {
  DisarmCacheGuard();
  delete PluginState.CompileCache;
  PluginState.CompileCache = 0;
}

// The module's entry point: nothing to set up, always success.
Int32 LM_STDCALL ProbeEntry(void*, UInt32, void*) asm("probe_entry");
Int32 LM_STDCALL ProbeEntry(void*, UInt32, void*) { return 1; }

}  // extern "C"
