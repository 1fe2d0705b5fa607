// The exported names of the host's modules that the plug-in and the stand-in host share,
// each spelled once, in the host's own encoding (unit, class and routine joined by '@', the
// parameter code after '$'). The plug-in imports by these names; the stand-ins export them.
// Use with an asm label: `extern "C" ... Name(...) asm(LM_NAME_...)`.
#pragma once

// Compiler module bccide.dll.
#define LM_NAME_CPP_INITIALIZE "CppInitialize"

// Host core module (coreide60.bpl / coride50.bpl), looked up at run time.
#define LM_NAME_CPP_COMPILER_INIT "@Cominout@CPPCompilerInit$qqrpqqsr22Cominout@TCppCallbacks$v"

// Runtime (rtl60.bpl / Vcl50.bpl): the shared memory manager.
#define LM_NAME_GET_MEM "@System@@GetMem$qqri"
#define LM_NAME_FREE_MEM "@System@@FreeMem$qqrpv"
