// When the cache may answer a wrapper's call, and how a wrapper asks the host.
//
// The cache takes no lock, so it serves only calls made on the thread that ran the start-up,
// and only while no wrapper is inside the host's entry on that thread. Any other call (from
// another thread, or re-entering a wrapper from inside the host) is the host's alone
// (ForwardToHost) and never touches the cache. CacheServesThisCall is the first test of every
// wrapper call: one load and one compare against the current thread's id.
//
// State, all module-level words:
//  CacheOwnerThread  the thread whose calls the cache serves at this moment; 0 while nobody's
//                    (no cache, shut down, or turned off), kInsideHost while a wrapper on the
//                    home thread is inside the host's entry.
//  CacheHomeThread   the start-up thread while a cache exists; 0 before it is made and once
//                    it is about to be freed.
//  CacheEmptyings    counts every emptying of the cache by a notification, every turning
//                    off, and every call of the host's entry that was refused (below); an
//                    answer fetched from the host is stored only when the count has not moved
//                    during the host call.
// Invariant: CacheOwnerThread is never a thread id unless it equals CacheHomeThread, and
// CacheHomeThread is not 0 only while CompileCache exists.
#pragma once
#include "hook/wrappers.h"
#include "platform/callbacks.h"
#include "platform/thread.h"

extern TCppCallbacks* HostCallbacks;

extern TThreadId CacheOwnerThread;
extern TThreadId CacheHomeThread;
extern UInt32 CacheEmptyings;

// No thread has this id: the owner word holds it while the home thread is inside the host.
const TThreadId kInsideHost = 1;

inline bool CacheServesThisCall() { return CacheOwnerThread == CurrentThreadId(); }

// True while a wrapper on the home thread waits for the host's entry: a shut-down then must
// not let the module go, since that wrapper is still to return into it.
inline bool WrapperInsideHost() { return CacheOwnerThread == kInsideHost; }

// A host that put one of the plug-in's wrappers into its own record (copied from the
// plug-in's) would have every forward come straight back to a wrapper, for good. Such a call
// is never made: the wrapper answers as a failed call of the host's entry would, -1 for both
// entries (entry 0's failure; the host's entry 6 gives it for a path it has no time stamp
// for, and as a packed date and time it names no real moment).
const Int32 kRefusedHostCall = -1;

inline bool IsOwnWrapper(TPathCallback entry) {
  return entry == &HookedLookup || entry == &HookedQuery;
}

// The host's entry as it stands now in the host's record. Touches no state of the cache.
inline Int32 ForwardToHost(UInt32 entry, const char* path) {
  const TPathCallback host = PathEntry(HostCallbacks, entry);
  if (IsOwnWrapper(host)) return kRefusedHostCall;
  return host(path);
}

// A call of the host's entry from a wrapper that the cache serves. While the host runs, any
// call that reaches a wrapper is forwarded. Afterwards, whether the host answered or raised,
// the cache serves again unless it was turned off meanwhile (a notification, a shut-down).
// A refused call (the entry holds a wrapper) answers kRefusedHostCall and moves
// CacheEmptyings, so that the answer, which is not the host's, is not stored.
Int32 AskHost(UInt32 entry, const char* path);

// True when an answer the host gave during a call that began when CacheEmptyings read
// `emptyingsBefore` may go into the cache: the cache still serves this thread, and it was
// neither emptied (the answer would outlive its compile) nor turned off or freed meanwhile
// (a notification or a shut-down from inside the host's entry).
inline bool AnswerMayBeStored(UInt32 emptyingsBefore) {
  return CacheServesThisCall() && CacheEmptyings == emptyingsBefore;
}

// Called by the start-up once CompileCache exists: calls on this thread may use it.
void ArmCacheGuard();
// Called before CompileCache is freed, and whenever the compiler may go on calling the
// wrappers without a cache behind them: every call is forwarded from now on.
void DisarmCacheGuard();
// The compile notifications' work: empties CompileCache when there is one and the call comes
// on the home thread, and lets the cache serve again. A notification on another thread may
// not empty the tables under a compile on the home thread, so it only turns the cache off;
// the next notification on the home thread empties it and turns it back on. Without a cache
// it does nothing. An emptying that an error cuts short leaves the cache off until the next
// one completes.
void ClearCacheForNotification();
