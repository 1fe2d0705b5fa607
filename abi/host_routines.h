// Every routine and variable of the host's modules that the plug-in imports or looks up,
// declared once.
// Each list below expands, with LM_HOST_IMPORT, to the module's import declarations
// (abi/host_imports.h) and, with LM_HOST_EXPORT, to the stand-in host's export
// declarations, which the stand-in then defines inside `extern "C"`. A C function has one
// type: a stand-in definition whose return type, convention or parameters drift from the
// entry here conflicts with its own declaration and does not compile.
//
// An entry is X(return type, convention, C name, (parameters), exported name).
// Layouts and conventions: abi/host_objects.h, abi/package.h, abi/callbacks.h.
#pragma once
#include "abi/callbacks.h"
#include "abi/host_names.h"
#include "abi/host_objects.h"
#include "abi/package.h"
#include "abi/types.h"

// Runtime (rtl60.bpl / Vcl50.bpl): the shared memory manager.
#define LM_RUNTIME_MEMORY_ROUTINES(X)                                       \
  X(void*, LM_REGISTER, RuntimeGetMem, (Int32 size), LM_NAME_GET_MEM)       \
  X(void, LM_REGISTER, RuntimeFreeMem, (void* block), LM_NAME_FREE_MEM)

// Runtime: the reference-counted object, TObject's destructor and the interface cast, which
// raises the runtime's interface-cast error when source does not answer iid.
#define LM_RUNTIME_OBJECT_ROUTINES(X)                                                          \
  X(Int32, LM_STDCALL, RuntimeInterfacedQueryInterface,                                        \
    (TInterfacedObjectData * self, const TGUID* iid, TInterfaceRef* out),                      \
    LM_NAME_INTERFACED_QUERY_INTERFACE)                                                        \
  X(Int32, LM_STDCALL, RuntimeInterfacedAddRef, (TInterfacedObjectData * self),                \
    LM_NAME_INTERFACED_ADD_REF)                                                                \
  X(Int32, LM_STDCALL, RuntimeInterfacedRelease, (TInterfacedObjectData * self),               \
    LM_NAME_INTERFACED_RELEASE)                                                                \
  X(void, LM_REGISTER, RuntimeObjectDestroy, (TInterfacedObjectData * self),                   \
    LM_NAME_OBJECT_DESTROY)                                                                    \
  X(void, LM_REGISTER, RuntimeInterfaceCast,                                                   \
    (TInterfaceRef source, const TGUID* iid, TInterfaceRef* dest), LM_NAME_INTERFACE_CAST)

// Runtime: the unit table's PackageLoad and PackageUnload, module registration, and the
// language resource module for a module file at path (a full path), or 0 when there is none.
#define LM_RUNTIME_PACKAGE_ROUTINES(X)                                                          \
  X(void, LM_REGISTER, RuntimePackageLoad, (const PackageInfoTable* table), LM_NAME_PACKAGE_LOAD) \
  X(void, LM_REGISTER, RuntimePackageUnload, (const PackageInfoTable* table),                  \
    LM_NAME_PACKAGE_UNLOAD)                                                                    \
  X(void, LM_REGISTER, RuntimeRegisterModule, (TLibModule * module), LM_NAME_REGISTER_MODULE)  \
  X(void, LM_REGISTER, RuntimeUnregisterModule, (TLibModule * module),                         \
    LM_NAME_UNREGISTER_MODULE)                                                                 \
  X(void*, LM_REGISTER, RuntimeLoadResourceModule, (const char* path),                         \
    LM_NAME_LOAD_RESOURCE_MODULE)

// Extension interface (designide60.bpl / Vcl50.bpl): the notifier base class's four
// operations, called on the object.
#define LM_TOOLSAPI_ROUTINES(X)                                                               \
  X(void, LM_REGISTER, NotifierObjectAfterSave, (TInterfacedObjectData * self),               \
    LM_NAME_NOTIFIER_AFTER_SAVE)                                                              \
  X(void, LM_REGISTER, NotifierObjectBeforeSave, (TInterfacedObjectData * self),              \
    LM_NAME_NOTIFIER_BEFORE_SAVE)                                                             \
  X(void, LM_REGISTER, NotifierObjectDestroyed, (TInterfacedObjectData * self),               \
    LM_NAME_NOTIFIER_DESTROYED)                                                               \
  X(void, LM_REGISTER, NotifierObjectModified, (TInterfacedObjectData * self),                \
    LM_NAME_NOTIFIER_MODIFIED)

// Extension interface: the IDE services reference, a variable.
#define LM_TOOLSAPI_VARIABLES(X) X(TInterfaceRef, BorlandIDEServices, LM_NAME_IDE_SERVICES)

// Compiler module (bccide.dll): the hand-over of the callback record. Its exported name is
// plain, undecorated although the routine is __stdcall, so its export is
// LM_HOST_EXPORT_PLAIN.
#define LM_COMPILER_ROUTINES(X) \
  X(void, LM_STDCALL, CppInitialize, (TCppCallbacks * record), LM_NAME_CPP_INITIALIZE)

// Host core module (coreide60.bpl / coride50.bpl): the routine that hands the host's record to
// the function it is given (the compiler module's CppInitialize), in the register convention.
// The module looks it up at run time and only reads its code (hook/compiler_init_form.h).
typedef void(LM_STDCALL* TCppInitializeFn)(TCppCallbacks* record);
typedef void(LM_REGISTER* TCppCompilerInitFn)(TCppInitializeFn initialize);
#define LM_CORE_ROUTINES(X)                                                               \
  X(void, LM_REGISTER, CppCompilerInit, (TCppInitializeFn initialize),                    \
    LM_NAME_CPP_COMPILER_INIT)

// A host unit's start-up and shut-down routines, as every unit of the runtime, the class
// library and the extension interface exports them (LM_HOST_UNITS lists a build's units).
// The module reaches them through import thunks (LM_HOST_THUNK), so that their addresses are
// link-time constants of its unit table.
#define LM_HOST_UNIT_ROUTINES(X, unit)                                                   \
  X(void, LM_REGISTER, unit##Initialization, (), LM_NAME_UNIT_INITIALIZATION(#unit))     \
  X(void, LM_REGISTER, unit##Finalization, (), LM_NAME_UNIT_FINALIZATION(#unit))

// The expansions of an entry.
#define LM_HOST_IMPORT(ret, conv, name, params, exported) \
  extern "C" __declspec(dllimport) ret conv name params asm(exported);
#define LM_HOST_EXPORT(ret, conv, name, params, exported) \
  extern "C" __declspec(dllexport) ret conv name params asm(exported);
#define LM_HOST_THUNK(ret, conv, name, params, exported) \
  extern "C" ret conv name params asm(exported);
// The linker takes an export name without '@' to mean the symbol with a leading underscore,
// which is the symbol the module's import (and the import library) refer to.
#define LM_HOST_EXPORT_PLAIN(ret, conv, name, params, exported) \
  extern "C" ret conv name params asm("_" exported);            \
  __asm__(".section .drectve\n\t.ascii \" -export:" exported "\"\n\t.text");
#define LM_HOST_IMPORT_VARIABLE(type, name, exported) \
  extern "C" __declspec(dllimport) type name asm(exported);
#define LM_HOST_EXPORT_VARIABLE(type, name, exported) \
  extern "C" __declspec(dllexport) type name asm(exported);
