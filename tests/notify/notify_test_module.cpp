// The notifier test module's drivers (see notify_test_module.h), compiled freestanding into the
// module beside the plug-in's own sources.
#define LM_BUILDING_NOTIFY_TEST_MODULE 1
#include "tests/support/table_view.h"
#include "tests/notify/notify_test_module.h"

#include "cache/compile_cache.h"
#include "hook/call_guard.h"
#include "hook/wrappers.h"
#include "notify/cache_clear_notifier.h"

extern "C" Int32 __stdcall ProbeEntry(void*, UInt32, void*) asm("lm_notify_test_module_entry");
Int32 __stdcall ProbeEntry(void*, UInt32, void*) { return 1; }

namespace {
Int32 ItemsOf(const TStringIntegerHash* table) {
  Int32 items = 0;
  for (UInt32 i = 0; i < TStringIntegerHash::kHeads; ++i) {
    for (const TStringIntegerItem* item = TableView::Heads(*table)[i]; item != 0; item = item->Next)
      ++items;
  }
  return items;
}
}  // namespace

void ProbeMakeCache() {
  PluginState.CompileCache = TCompileCache::Create();
  ArmCacheGuard();
}

void ProbeFreeCache() {
  DisarmCacheGuard();
  delete PluginState.CompileCache;
  PluginState.CompileCache = 0;
}

void ProbeRegister() { RegisterCacheClearNotifier(); }
void ProbeUnregister() { UnregisterCacheClearNotifier(); }
Int32 ProbeNotifierIndex() { return PluginState.NotifierIndex; }
void ProbeUseHostRecord(TCppCallbacks* record) { PluginState.HostCallbacks = record; }
Int32 ProbeLookup(const char* path) { return HookedLookup(path); }
Int32 ProbeQuery(const char* path) { return HookedQuery(path); }

void ProbeTableSizes(Int32* failedLookups, Int32* queryResults) {
  *failedLookups = ItemsOf(PluginState.CompileCache->FailedLookups);
  *queryResults = ItemsOf(PluginState.CompileCache->QueryResults);
}
