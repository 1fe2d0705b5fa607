// TCppCallbacks: the host's record of compiler callbacks, an exchange format with the host
// and its compiler. 18 consecutive words; entries 0 and 6 take a zero-terminated 8-bit path
// (the callee removes it) and return a signed 32-bit value, -1 meaning failure for entry 0.
// The plug-in gives the other 16 entries no meaning.
#pragma once
#include "abi/types.h"

typedef Int32(LM_STDCALL* TPathCallback)(const char* path);
typedef void (*TCallbackEntry)();

const UInt32 kCallbackEntries = 18;
const UInt32 kLookupEntry = 0;
const UInt32 kQueryEntry = 6;
const Int32 kLookupFailed = -1;

struct TCppCallbacks {
  TCallbackEntry Entries[kCallbackEntries];
};

#if defined(__i386__)
static_assert(sizeof(TCppCallbacks) == 72, "the host's record is 72 bytes");
static_assert(LM_OFFSET_OF(TCppCallbacks, Entries[kLookupEntry]) == 0, "entry 0 at byte 0");
static_assert(LM_OFFSET_OF(TCppCallbacks, Entries[kQueryEntry]) == 24, "entry 6 at byte 24");
#endif

inline TPathCallback PathEntry(const TCppCallbacks* record, UInt32 entry) {
  return reinterpret_cast<TPathCallback>(record->Entries[entry]);
}
