// The few operating-system routines the plug-in calls, declared here rather than through the
// platform SDK headers so that the module's imports are exactly these and nothing else.
#pragma once
#include "abi/types.h"

extern "C" {
__declspec(dllimport) UInt32 __stdcall GetFileAttributesA(const char* path);
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) Int32 __stdcall MessageBoxA(void* owner, const char* text,
                                                 const char* caption, UInt32 type);
__declspec(dllimport) UInt32 __stdcall GetModuleFileNameA(void* module, char* path, UInt32 size);
__declspec(dllimport) Int32 __stdcall FreeLibrary(void* module);
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) SizeT __stdcall VirtualQuery(const void* address, void* info,
                                                  SizeT length);
}

const UInt32 kMessageBoxOk = 0;  // MB_OK: one OK button, no icon
