// CPPCompilerInit of the stand-in core module. Its code is exactly
//     68 <record>    push offset of the host's record
//     FF D0          call eax          (the function given, in the register convention)
//     C3             ret
// so that the address of the host's own record is the 32-bit operand at byte offset 1, and a
// call does what the routine's signature says: it hands the record to the function given.
// Controls let tests rewrite the first five bytes to give the routine other shapes.
#include <windows.h>

#include <cstring>

#include "host/core/core_control.h"
#include "host/core/host_record.h"
#include "abi/host_routines.h"

#ifndef LM_CORE_WITHOUT_INIT

LM_CORE_ROUTINES(LM_HOST_EXPORT)

extern "C" __attribute__((naked)) void LM_REGISTER CppCompilerInit(TCppInitializeFn) {
  __asm__(
      "pushl $lm_core_host_record\n\t"
      "call *%eax\n\t"
      "ret\n\t");
}

namespace {

const int32_t kRewritable = 5;
uint8_t g_original[kRewritable];
bool g_saved = false;

uint8_t* InitCode() { return reinterpret_cast<uint8_t*>(&CppCompilerInit); }

bool WriteInitCode(const uint8_t* bytes, int32_t count) {
  DWORD old = 0;
  if (!VirtualProtect(InitCode(), kRewritable, PAGE_EXECUTE_READWRITE, &old)) return false;
  memcpy(InitCode(), bytes, static_cast<size_t>(count));
  DWORD ignored = 0;
  VirtualProtect(InitCode(), kRewritable, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), InitCode(), kRewritable);
  return true;
}

}  // namespace

extern "C" {

__declspec(dllexport) bool LmCoreSetInitCode(const uint8_t* bytes, int32_t count) {
  if (count < 0 || count > kRewritable) return false;
  if (!g_saved) {
    memcpy(g_original, InitCode(), kRewritable);
    g_saved = true;
  }
  return WriteInitCode(bytes, count);
}

__declspec(dllexport) void LmCoreRestoreInitCode() {
  if (g_saved) WriteInitCode(g_original, kRewritable);
}

}  // extern "C"

#else  // a core module of a host that lacks the routine

extern "C" {
__declspec(dllexport) bool LmCoreSetInitCode(const uint8_t*, int32_t) { return false; }
__declspec(dllexport) void LmCoreRestoreInitCode() {}
}

#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) FillHostRecord();
  return TRUE;
}
