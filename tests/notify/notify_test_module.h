// The notifier test module's drivers: test equipment only, never shipped. The module holds
// the plug-in's notifier, its registration and the compile cache, built freestanding as the
// plug-in is, and these plain exports let a test reach them.
#pragma once
#include "abi/callbacks.h"
#include "abi/types.h"

#ifdef LM_BUILDING_NOTIFY_TEST_MODULE
#define LM_PROBE_API __declspec(dllexport)
#else
#define LM_PROBE_API __declspec(dllimport)
#endif

extern "C" {
LM_PROBE_API void ProbeMakeCache();
LM_PROBE_API void ProbeFreeCache();
LM_PROBE_API void ProbeRegister();
LM_PROBE_API void ProbeUnregister();
LM_PROBE_API Int32 ProbeNotifierIndex();
// The host record the caching wrappers forward to.
LM_PROBE_API void ProbeUseHostRecord(TCppCallbacks* record);
LM_PROBE_API Int32 ProbeLookup(const char* path);
LM_PROBE_API Int32 ProbeQuery(const char* path);
// How many items each table of the cache holds.
LM_PROBE_API void ProbeTableSizes(Int32* failedLookups, Int32* queryResults);
}
