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
//  CacheEmptyings    counts every emptying of the cache by a notification and every turning
//                    off; an answer fetched from the host is stored only when the count has
//                    not moved during the host call.
// Invariant: CacheOwnerThread is never a thread id unless it equals CacheHomeThread, and
// CacheHomeThread is not 0 only while CompileCache exists.
#pragma once
#include "platform/callbacks.h"
#include "platform/thread.h"

extern TCppCallbacks* HostCallbacks;

extern TThreadId CacheOwnerThread;
extern TThreadId CacheHomeThread;
extern UInt32 CacheEmptyings;

// No thread has this id: the owner word holds it while the home thread is inside the host.
const TThreadId kInsideHost = 1;

inline bool CacheServesThisCall() { return CacheOwnerThread == CurrentThreadId(); }

// The host's entry as it stands now in the host's record. Touches no state of the cache.
inline Int32 ForwardToHost(UInt32 entry, const char* path) {
  return PathEntry(HostCallbacks, entry)(path);
}

// A call of the host's entry from a wrapper that the cache serves. While the host runs, any
// call that reaches a wrapper is forwarded. Afterwards, whether the host answered or raised,
// the cache serves again unless it was turned off meanwhile (a notification, a shut-down).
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
