#include "bench/host_entries.h"

#include <cstring>

#include "cache/compile_cache.h"
#include "hook/call_guard.h"

namespace {
int64_t g_calls = 0;
TCppCallbacks g_record;

Int32 LM_STDCALL HostLookup(const char*) {
  ++g_calls;
  return 3;
}
Int32 LM_STDCALL HostQuery(const char* path) {
  ++g_calls;
  return static_cast<Int32>(std::strlen(path));
}
}  // namespace

namespace bench_host {
void Install() {
  g_record.Entries[kLookupEntry] = reinterpret_cast<TCallbackEntry>(&HostLookup);
  g_record.Entries[kQueryEntry] = reinterpret_cast<TCallbackEntry>(&HostQuery);
  PluginState.HostCallbacks = &g_record;
  PluginState.CompileCache = TCompileCache::Create();
  ArmCacheGuard();
}
void Uninstall() {
  DisarmCacheGuard();
  delete PluginState.CompileCache;
  PluginState.CompileCache = nullptr;
  PluginState.HostCallbacks = nullptr;
}
int64_t Calls() { return g_calls; }
}  // namespace bench_host
