// The main unit's start-up and shut-down.
//
// Start-up, on the call that finds StartupCount at 0: hand the compiler the plug-in's copy
// of the callback record, make CompileCache, register the notifier. Shut-down, on the call
// that brings StartupCount back to 0: remove the notifier, free CompileCache, hand the
// compiler the host's own record back. The order is what lets the wrappers and the notifier
// use CompileCache without testing it.
//
// Neither routine catches an error, but neither leaves the host calling into something that
// is gone:
//  - a start-up step that raises first undoes the steps already taken (the compiler gets the
//    host's record back before the cache goes), and StartupCount returns to 0, so the module
//    is as it was loaded and a later start-up can try again;
//  - a removal of the notifier that raises still hands the compiler the host's record back,
//    but keeps the cache, which the still-registered notifier may go on clearing, and
//    StartupCount returns to -1, so a later shut-down takes the remaining steps.
// The error then goes on to the caller unchanged.
#include "package/main_unit.h"

#include "cache/compile_cache.h"
#include "hook/interpose.h"
#include "notify/cache_clear_notifier.h"
#include "platform/guard.h"
#include "platform/package.h"

Int32 StartupCount = 0;

namespace {

// What the start-up under way has set up so far, for its undo.
struct TStartupProgress {
  bool CacheMade;
};

void TakeStartupSteps(void* context) {
  TStartupProgress* progress = static_cast<TStartupProgress*>(context);
  InstallCallbackHook();
  CompileCache = TCompileCache::Create();
  progress->CacheMade = true;
  RegisterCacheClearNotifier();
}

// Runs only while an error unwinds out of TakeStartupSteps.
void UndoStartupSteps(void* context) {
  TStartupProgress* progress = static_cast<TStartupProgress*>(context);
  RestoreCallbackHook();  // does nothing unless the record was handed over
  if (progress->CacheMade) {
    delete CompileCache;
    CompileCache = 0;
  }
  ++StartupCount;
}

void RemoveNotifier(void*) { UnregisterCacheClearNotifier(); }

// Runs only while an error unwinds out of RemoveNotifier.
void KeepCacheRestoreHook(void*) {
  RestoreCallbackHook();
  --StartupCount;
}

}  // namespace

void LM_REGISTER MainUnitInitialization() {
  if (!UnitStartupDue(StartupCount)) return;
  TStartupProgress progress = {false};
  CallWithUnwindCleanup(&TakeStartupSteps, &UndoStartupSteps, &progress);
}

void LM_REGISTER MainUnitFinalization() {
  if (!UnitShutdownDue(StartupCount)) return;
  CallWithUnwindCleanup(&RemoveNotifier, &KeepCacheRestoreHook, 0);
  delete CompileCache;
  RestoreCallbackHook();
}
