// Controls of the stand-in core module (coreide60.bpl / coride50.bpl) for the host program
// and tests; not part of what the plug-in sees of the core, which is CPPCompilerInit alone.
// The host program reaches them with GetProcAddress by these names.
#pragma once
#include <cstdint>

#include "abi/callbacks.h"

// What one entry of the host's own record has seen.
struct LmEntryStats {
  int64_t calls;
  Int32 last_result;
  char last_path[260];  // the last path, cut to fit; empty for a null path
};

// The host's own record (its 18 entries are distinct functions of the per-path shape).
typedef TCppCallbacks* (*LmCoreHostRecordFn)();
typedef void (*LmCoreEntryStatsFn)(int32_t entry, LmEntryStats* out);
typedef void (*LmCoreResetStatsFn)();
// Puts `function` into entry `entry` of the host's record (as the host may do at any time)
// and returns what stood there; null `function` puts the core's own entry back.
typedef TCallbackEntry (*LmCoreSetEntryFn)(int32_t entry, TCallbackEntry function);
// The next call of the core's own function for `entry` raises a structured exception with
// `code` instead of answering (0 switches it off).
typedef void (*LmCoreRaiseOnNextCallFn)(int32_t entry, uint32_t code);
// Rewrites the first `count` (at most 5) bytes of CPPCompilerInit's code, so that tests can
// give it other shapes; LmCoreRestoreInitCode puts the original bytes back.
typedef bool (*LmCoreSetInitCodeFn)(const uint8_t* bytes, int32_t count);
typedef void (*LmCoreRestoreInitCodeFn)();

#define LM_CORE_HOST_RECORD "LmCoreHostRecord"
#define LM_CORE_ENTRY_STATS "LmCoreEntryStats"
#define LM_CORE_RESET_STATS "LmCoreResetStats"
#define LM_CORE_SET_ENTRY "LmCoreSetEntry"
#define LM_CORE_RAISE_ON_NEXT_CALL "LmCoreRaiseOnNextCall"
#define LM_CORE_SET_INIT_CODE "LmCoreSetInitCode"
#define LM_CORE_RESTORE_INIT_CODE "LmCoreRestoreInitCode"
