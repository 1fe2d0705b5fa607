// Interposition of the host's callback record: at start-up the plug-in finds the host's
// record through the core module's CPPCompilerInit, hands the compiler its own copy with
// the two caching wrappers in entries 0 and 6, and at shut-down hands the host's record back.
#pragma once
#include "platform/callbacks.h"

// The plug-in's own copy of the record: all zero until installation, then never written.
extern TCppCallbacks HookedCallbacks;

void InstallCallbackHook();
// Hands the host's record back when the plug-in's copy was handed over and no hand-back has
// completed since; so it may be called again after it raised.
void RestoreCallbackHook();
