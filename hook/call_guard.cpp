// The call guard's state and its transitions; see call_guard.h for what each word means.
#include "hook/call_guard.h"

#include "cache/compile_cache.h"
#include "platform/guard.h"

TThreadId CacheOwnerThread = 0;
TThreadId CacheHomeThread = 0;
UInt32 CacheEmptyings = 0;

namespace {

struct THostCall {
  UInt32 Entry;
  const char* Path;
  Int32 Result;
};

void CallHost(void* context) {
  THostCall* call = static_cast<THostCall*>(context);
  call->Result = ForwardToHost(call->Entry, call->Path);
}

// Also runs while an error of the host's unwinds: the wrapper holds nothing of the cache
// across the call, so the cache is whole and may serve the next call.
void HostCallEnded(void*) {
  if (CacheOwnerThread == kInsideHost) CacheOwnerThread = CurrentThreadId();
}

}  // namespace

Int32 AskHost(UInt32 entry, const char* path) {
  if (IsOwnWrapper(PathEntry(HostCallbacks, entry))) {
    ++CacheEmptyings;
    return kRefusedHostCall;
  }
  THostCall call = {entry, path, 0};
  CacheOwnerThread = kInsideHost;
  CallWithUnwindCleanup(&CallHost, &HostCallEnded, &call);
  HostCallEnded(0);
  return call.Result;
}

void ArmCacheGuard() {
  CacheHomeThread = CurrentThreadId();
  CacheOwnerThread = CacheHomeThread;
}

void DisarmCacheGuard() {
  ++CacheEmptyings;
  CacheOwnerThread = 0;
  CacheHomeThread = 0;
}

void ClearCacheForNotification() {
  const TThreadId home = CacheHomeThread;
  if (home == 0) return;
  ++CacheEmptyings;
  if (CurrentThreadId() != home) {
    CacheOwnerThread = 0;
    return;
  }
  // The cache serves nothing while it is emptied: a free that raises part-way leaves some of
  // the last compile's answers behind, and they stay unserved until a notification has
  // emptied the tables completely.
  const TThreadId owner = CacheOwnerThread;
  CacheOwnerThread = 0;
  CompileCache->Clear();
  // A notification from inside the host's entry: the wrapper waiting there may still store
  // the answer it gets, which predates this notification, so the cache stays off until the
  // next notification empties it again.
  CacheOwnerThread = owner == kInsideHost ? 0 : home;
}
