// The one definition of the plug-in's run-time state, the call guard's transitions over it,
// and the storage of the two other rooms' words: the key pass the start-up chose (read by
// cache/key.h on every key) and pinning's memory (seams/win32.cpp). Those two rooms sit below
// this one and declare their words themselves, so that they need nothing of it.
#include "state/plugin_state.h"

TPluginState PluginState;

#if defined(__i386__)
bool KeyPassSse2 = false;
#endif

#if defined(_WIN32)
// MAX_PATH-free room for the module's wide file name, with room before it for the long-path
// prefix; see seams/win32.cpp.
wchar_t PinWidePath[kPinWidePathRoom];
bool ModulePinned = false;
#endif

void ArmCacheGuard() {
  PluginState.HomeThread = CurrentThreadId();
  PluginState.OwnerThread = PluginState.HomeThread;
}

void DisarmCacheGuard() {
  ++PluginState.Generation;
  PluginState.OwnerThread = 0;
  PluginState.HomeThread = 0;
}

void ClearCacheForNotification() {
  const TThreadId home = PluginState.HomeThread;
  if (home == 0) return;
  ++PluginState.Generation;
  if (CurrentThreadId() != home) {
    PluginState.OwnerThread = 0;
    return;
  }
  // The cache serves nothing while it is emptied: a free that raises part-way leaves some of
  // the last compile's answers behind, and they stay unserved until a notification has
  // emptied the tables completely.
  const TThreadId owner = PluginState.OwnerThread;
  PluginState.OwnerThread = 0;
  PluginState.CompileCache->Clear();
  // A notification from inside the host's entry: the wrapper waiting there may still store
  // the answer it gets, which predates this notification, so the cache stays off until the
  // next notification empties it again.
  PluginState.OwnerThread = owner == kInsideHost ? 0 : home;
}
