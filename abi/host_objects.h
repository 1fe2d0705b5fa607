// The host runtime's object model as the plug-in and the stand-in runtime both see it, and
// the two interfaces of the host's extension unit that the plug-in uses. This is a binary
// contract: the layouts and conventions below are what crosses between modules.
//
// Objects (single inheritance):
//  - An object begins with the address of its class table. TInterfacedObject adds the
//    reference count right after it; a derived class's own fields follow.
//  - Each interface an object implements is a field of the object holding the address of
//    that interface's method table. An interface reference is the address of such a field,
//    so an operation reached through a reference gets the field's address, not the
//    object's, and subtracts the field's offset when it needs the object.
//  - The class table lists every interface the class answers (its bases' included, as there
//    is no parent link to follow): GUID, method table, offset of the field in the object.
//  - An instance is a block of the runtime's memory manager, InstanceSize bytes, zero-filled,
//    with the class table and every interface field set before first use. Its count starts
//    at 0. When the runtime's _Release brings the count back to 0 it calls the class table's
//    Destroy slot, which ends with the block going back to the memory manager.
//
// Interfaces:
//  - Every method table begins with QueryInterface, _AddRef, _Release: __stdcall, the
//    interface reference first. QueryInterface answers 0 and a counted reference for a GUID
//    the object implements, kNoInterface and a null reference otherwise; _AddRef and
//    _Release return the new count.
//  - The host's own operations use its register convention: the interface reference in EAX,
//    the next two arguments in EDX and ECX, further ones on the stack, removed by the callee.
//    No operation here has more than one stack argument, so the order in which the host
//    pushes several of them never arises.
#pragma once
#include "abi/guid.h"
#include "abi/types.h"

// The address of an interface field inside an object.
typedef void* TInterfaceRef;

const Int32 kNoInterface = static_cast<Int32>(0x80004002u);  // QueryInterface's refusal

// {00000000-0000-0000-C000-000000000046}: the base interface every interface extends.
#define LM_BASE_INTERFACE_GUID_INIT {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}

struct TClassTable;

// The fields that TObject and TInterfacedObject give every reference-counted object.
struct TInterfacedObjectData {
  const TClassTable* ClassTable;
  Int32 RefCount;
};

typedef void(LM_REGISTER* TDestroySlot)(TInterfacedObjectData* self);

struct TInterfaceEntry {
  TGUID IID;
  const void* MethodTable;
  Int32 Offset;  // of the interface field within the object
};

struct TClassTable {
  Int32 InstanceSize;
  TDestroySlot Destroy;  // called by _Release when the count reaches 0; frees the instance
  Int32 InterfaceCount;
  const TInterfaceEntry* Interfaces;
};

// The first three operations of every interface.
struct TBaseInterfaceMethods {
  Int32(LM_STDCALL* QueryInterface)(TInterfaceRef self, const TGUID* iid, TInterfaceRef* out);
  Int32(LM_STDCALL* AddRef)(TInterfaceRef self);
  Int32(LM_STDCALL* Release)(TInterfaceRef self);
};

// The host's IDE notifier interface: ten operations in this order. Entries 4-7 belong to the
// host's notifier base class TNotifierObject; 8-10 to each notifier.
//  FileNotification  a code, an 8-bit file name, the address of a cancel flag (on the stack)
//  BeforeCompile     the project's interface reference, the address of a cancel flag
//  AfterCompile      whether the compile succeeded
struct TNotifierMethods {
  TBaseInterfaceMethods Base;
  void(LM_REGISTER* AfterSave)(TInterfaceRef self);
  void(LM_REGISTER* BeforeSave)(TInterfaceRef self);
  void(LM_REGISTER* Destroyed)(TInterfaceRef self);
  void(LM_REGISTER* Modified)(TInterfaceRef self);
  void(LM_REGISTER_STACK* FileNotification)(TInterfaceRef self, Int32 code, const char* fileName,
                                            Byte* cancel);
  void(LM_REGISTER* BeforeCompile)(TInterfaceRef self, TInterfaceRef project, Byte* cancel);
  void(LM_REGISTER* AfterCompile)(TInterfaceRef self, Byte succeeded);
};

const UInt32 kNotifierOperations = 10;

// The host's IDE services interface, as far as the plug-in uses it: registration of an IDE
// notifier (the services take their own counted reference and return an integer of their
// choosing) and its removal by that integer (the services give their reference up).
struct TServicesMethods {
  TBaseInterfaceMethods Base;
  Int32(LM_REGISTER* AddNotifier)(TInterfaceRef self, TInterfaceRef notifier);
  void(LM_REGISTER* RemoveNotifier)(TInterfaceRef self, Int32 index);
};

inline const TBaseInterfaceMethods* BaseMethodsOf(TInterfaceRef ref) {
  return *static_cast<const TBaseInterfaceMethods* const*>(ref);
}

#if defined(__i386__)
static_assert(sizeof(TInterfacedObjectData) == 8, "class table, then the count");
static_assert(LM_OFFSET_OF(TInterfacedObjectData, RefCount) == 4, "count at byte 4");
static_assert(sizeof(TInterfaceEntry) == 24, "GUID, method table, offset");
static_assert(sizeof(TClassTable) == 16, "size, destroy slot, interface count and list");
static_assert(sizeof(TNotifierMethods) == 4 * kNotifierOperations, "ten entries");
static_assert(LM_OFFSET_OF(TNotifierMethods, FileNotification) == 28, "entry 8 at byte 28");
static_assert(LM_OFFSET_OF(TServicesMethods, AddNotifier) == 12, "registration is entry 4");
static_assert(LM_OFFSET_OF(TServicesMethods, RemoveNotifier) == 16, "removal is entry 5");
#endif
