// Controls of the stand-in compiler module (bccide.dll) for the host program and tests; not
// part of what the plug-in sees of the compiler, which is CppInitialize alone. The host
// program reaches them with GetProcAddress by these names.
#pragma once
#include <cstdint>

#include "abi/callbacks.h"

// The record through which the compiler now makes its callbacks (null until the first
// CppInitialize).
typedef TCppCallbacks* (*LmCompilerCurrentRecordFn)();
// How many times CppInitialize was called since the last log reset, and the argument of the
// index-th of those calls (null past the end).
typedef int32_t (*LmCompilerInitCallsFn)();
typedef TCppCallbacks* (*LmCompilerInitArgumentFn)(int32_t index);
// Forgets the call log; the current record stays.
typedef void (*LmCompilerResetLogFn)();
// Makes one compiler call through entry `entry` of the current record with `path`, as the
// compiler calls the per-path entries. False, with no call, when there is no current
// record, the entry number is out of range, or the entry is empty. An error raised by the
// entry passes to the caller.
typedef bool (*LmCompilerCallFn)(int32_t entry, const char* path, Int32* result);

// The nth CppInitialize from now (1 = the next) raises a structured exception with `code`:
// before it takes the record given (how 1) or after (how 2); how 0 switches it off.
typedef void (*LmCompilerFailNthInitFn)(int32_t nth, int32_t how, uint32_t code);

#define LM_COMPILER_CURRENT_RECORD "LmCompilerCurrentRecord"
#define LM_COMPILER_INIT_CALLS "LmCompilerInitCalls"
#define LM_COMPILER_INIT_ARGUMENT "LmCompilerInitArgument"
#define LM_COMPILER_RESET_LOG "LmCompilerResetLog"
#define LM_COMPILER_CALL "LmCompilerCall"
#define LM_COMPILER_FAIL_NTH_INIT "LmCompilerFailNthInit"
