// When the cache may answer a wrapper's call, and how a wrapper asks the host.
//
// CacheServesThisCall is the first test of every wrapper call: when it says no, the call is
// the host's alone (ForwardToHost) and the cache is not touched. AskHost is the one way a
// wrapper calls the host's entry on a miss.
#pragma once
#include "platform/callbacks.h"

extern TCppCallbacks* HostCallbacks;

inline bool CacheServesThisCall() { return true; }

// The host's entry as it stands now in the host's record.
inline Int32 ForwardToHost(UInt32 entry, const char* path) {
  return PathEntry(HostCallbacks, entry)(path);
}

inline Int32 AskHost(UInt32 entry, const char* path) { return ForwardToHost(entry, path); }
