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

// Runtime (rtl60.bpl / Vcl50.bpl): the reference-counted object and the interface cast.
// The three TInterfacedObject operations are __stdcall and take the object (not an interface
// reference) first; the destructor and the cast use the register convention. The cast takes
// the source reference, the GUID and the address of the destination reference.
#define LM_NAME_INTERFACED_QUERY_INTERFACE "@System@TInterfacedObject@QueryInterface$qqsrx5_GUIDpv"
#define LM_NAME_INTERFACED_ADD_REF "@System@TInterfacedObject@_AddRef$qqsv"
#define LM_NAME_INTERFACED_RELEASE "@System@TInterfacedObject@_Release$qqsv"
#define LM_NAME_OBJECT_DESTROY "@System@TObject@$bdtr$qqrv"
#define LM_NAME_INTERFACE_CAST "@System@@IntfCast$qqrpvrx5_GUIDppv"

// Extension interface (designide60.bpl / Vcl50.bpl): the IDE services reference and the
// notifier base class's four operations (register convention, the object in EAX).
#define LM_NAME_IDE_SERVICES "@Toolsapi@BorlandIDEServices"
#define LM_NAME_NOTIFIER_AFTER_SAVE "@Toolsapi@TNotifierObject@AfterSave$qqrv"
#define LM_NAME_NOTIFIER_BEFORE_SAVE "@Toolsapi@TNotifierObject@BeforeSave$qqrv"
#define LM_NAME_NOTIFIER_DESTROYED "@Toolsapi@TNotifierObject@Destroyed$qqrv"
#define LM_NAME_NOTIFIER_MODIFIED "@Toolsapi@TNotifierObject@Modified$qqrv"

// Runtime (rtl60.bpl / Vcl50.bpl): the package loader's unit table, module registration and
// the language resource-module lookup.
#define LM_NAME_PACKAGE_LOAD "@System@PackageLoad$qqrpx23System@PackageInfoTable"
#define LM_NAME_PACKAGE_UNLOAD "@System@PackageUnload$qqrpx23System@PackageInfoTable"
#define LM_NAME_REGISTER_MODULE "@System@RegisterModule$qqrp17System@TLibModule"
#define LM_NAME_UNREGISTER_MODULE "@System@UnregisterModule$qqrp17System@TLibModule"
#define LM_NAME_LOAD_RESOURCE_MODULE "@System@LoadResourceModule$qqrpc"

// A unit's start-up and shut-down routines, as every unit of the host's runtime, class
// library and extension interface exports them (unit names as the host spells them, e.g.
// "Sysutils"), and as a package module exports its main unit's.
#define LM_NAME_UNIT_INITIALIZATION(unit) "@" unit "@initialization$qqrv"
#define LM_NAME_UNIT_FINALIZATION(unit) "@" unit "@Finalization$qqrv"
