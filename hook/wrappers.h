// The two caching wrappers that stand in entries 0 and 6 of the plug-in's copy of the
// host's callback record. They have exactly the shape of the entries they replace.
//  HookedLookup remembers only failures: missing paths and directories fail at once without
//    asking the host; a failure, once given, is given again without any OS or host call.
//  HookedQuery remembers every answer of the host's entry 6, whatever its value.
// Both read the host's entry afresh through HostCallbacks on every miss, and keep what they
// remember in CompileCache until the next compile notification empties it.
#pragma once
#include "platform/callbacks.h"

// The host's own record; set by the interposition before the wrappers can be called.
extern TCppCallbacks* HostCallbacks;

Int32 LM_STDCALL HookedLookup(const char* path);
Int32 LM_STDCALL HookedQuery(const char* path);
