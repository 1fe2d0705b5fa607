// TCacheClearNotifier, an object of the host runtime's model (platform/host_objects.h) that
// the host calls before and after every compile to empty CompileCache, and its registration
// with and removal from the host's IDE services. The notifier's first seven operations are
// its bases' (the runtime's TInterfacedObject, the host's TNotifierObject), reached through
// small adjusting thunks; the last three are its own. The services reference taken for
// either procedure is released on every way out, errors passing through included.
#include "notify/cache_clear_notifier.h"

#include "cache/compile_cache.h"
#include "platform/variant.h"
#include "platform/guard.h"
#include "platform/host_objects.h"
#include "platform/memory.h"
#include "platform/win32/host_object_imports.h"

Int32 NotifierIndex = 0;

namespace {

// TCacheClearNotifier: a TNotifierObject with the IDE notifier interface and no data of its
// own. Invariants: Base.ClassTable is kCacheClearNotifierClass and Notifier holds
// &kNotifierMethods from creation until the runtime destroys the object; only the count
// changes, and only through the runtime's counting behind the interface.
struct TCacheClearNotifier {
  TInterfacedObjectData Base;
  const TNotifierMethods* Notifier;  // the IDE notifier interface field

  TInterfaceRef NotifierInterface() { return &Notifier; }

  static void LM_REGISTER_STACK FileNotification(TInterfaceRef self, Int32 code,
                                                 const char* fileName, Byte* cancel);
  static void LM_REGISTER BeforeCompile(TInterfaceRef self, TInterfaceRef project, Byte* cancel);
  static void LM_REGISTER AfterCompile(TInterfaceRef self, Byte succeeded);
};

const Int32 kNotifierOffset = LM_OFFSET_OF(TCacheClearNotifier, Notifier);
#if defined(__i386__)
static_assert(kNotifierOffset == 8 && sizeof(TCacheClearNotifier) == 12,
              "the interface field follows the class table and the count");
#endif

TInterfacedObjectData* ObjectOf(TInterfaceRef notifier) {
  return reinterpret_cast<TInterfacedObjectData*>(static_cast<Byte*>(notifier) - kNotifierOffset);
}

// Entries 1-7: the interface reference becomes the object, and the bases take over.
Int32 LM_STDCALL NotifierQueryInterface(TInterfaceRef self, const TGUID* iid, TInterfaceRef* out) {
  return RuntimeInterfacedQueryInterface(ObjectOf(self), iid, out);
}
Int32 LM_STDCALL NotifierAddRef(TInterfaceRef self) { return RuntimeInterfacedAddRef(ObjectOf(self)); }
Int32 LM_STDCALL NotifierRelease(TInterfaceRef self) { return RuntimeInterfacedRelease(ObjectOf(self)); }
void LM_REGISTER NotifierAfterSave(TInterfaceRef self) { NotifierObjectAfterSave(ObjectOf(self)); }
void LM_REGISTER NotifierBeforeSave(TInterfaceRef self) { NotifierObjectBeforeSave(ObjectOf(self)); }
void LM_REGISTER NotifierDestroyed(TInterfaceRef self) { NotifierObjectDestroyed(ObjectOf(self)); }
void LM_REGISTER NotifierModified(TInterfaceRef self) { NotifierObjectModified(ObjectOf(self)); }

// The class declares no destructor: TObject's frees the instance.
void LM_REGISTER DestroyNotifier(TInterfacedObjectData* self) { RuntimeObjectDestroy(self); }

const TNotifierMethods kNotifierMethods = {
    {&NotifierQueryInterface, &NotifierAddRef, &NotifierRelease},
    &NotifierAfterSave,
    &NotifierBeforeSave,
    &NotifierDestroyed,
    &NotifierModified,
    &TCacheClearNotifier::FileNotification,
    &TCacheClearNotifier::BeforeCompile,
    &TCacheClearNotifier::AfterCompile,
};

const TInterfaceEntry kNotifierInterfaces[] = {
    {LM_NOTIFIER_GUID_INIT, &kNotifierMethods, kNotifierOffset},
    {LM_BASE_INTERFACE_GUID_INIT, &kNotifierMethods, kNotifierOffset},
};

const TClassTable kCacheClearNotifierClass = {
    sizeof(TCacheClearNotifier),
    &DestroyNotifier,
    sizeof(kNotifierInterfaces) / sizeof(kNotifierInterfaces[0]),
    kNotifierInterfaces,
};

const TGUID kServicesGuid = LM_SERVICES_GUID_INIT;

// A zero-filled instance from the runtime's memory manager with its class table and
// interface fields set: count 0, nobody holding it yet.
TInterfacedObjectData* NewInstance(const TClassTable& table) {
  Byte* block = static_cast<Byte*>(MemAlloc(static_cast<UInt32>(table.InstanceSize)));
  for (Int32 i = 0; i < table.InstanceSize; ++i) block[i] = 0;
  TInterfacedObjectData* object = reinterpret_cast<TInterfacedObjectData*>(block);
  object->ClassTable = &table;
  for (Int32 i = 0; i < table.InterfaceCount; ++i) {
    const TInterfaceEntry& entry = table.Interfaces[i];
    *reinterpret_cast<const void**>(block + entry.Offset) = entry.MethodTable;
  }
  return object;
}

TCacheClearNotifier* NewCacheClearNotifier() {
  return reinterpret_cast<TCacheClearNotifier*>(NewInstance(kCacheClearNotifierClass));
}

const TServicesMethods* ServicesMethodsOf(TInterfaceRef services) {
  return *static_cast<const TServicesMethods* const*>(services);
}

// The host's IDE services by this build's GUID; the cast raises when they are refused.
void AskForServices(TInterfaceRef* services) {
  RuntimeInterfaceCast(BorlandIDEServices, &kServicesGuid, services);
}

void ReleaseServices(TInterfaceRef* services) {
  TInterfaceRef held = *services;
  *services = 0;
  if (held != 0) BaseMethodsOf(held)->Release(held);
}

struct TRegistration {
  TCacheClearNotifier* Notifier;
  TInterfaceRef Services;
};

void RegisterStep(void* context) {
  TRegistration* r = static_cast<TRegistration*>(context);
  AskForServices(&r->Services);
  NotifierIndex = ServicesMethodsOf(r->Services)->AddNotifier(r->Services,
                                                             r->Notifier->NotifierInterface());
}

// Runs only while an error unwinds out of RegisterStep. A notifier whose count is still 0
// was taken by no one, so nothing will ever free it but this; one the services counted
// belongs to them.
void RegistrationFailed(void* context) {
  TRegistration* r = static_cast<TRegistration*>(context);
  ReleaseServices(&r->Services);
  if (r->Notifier->Base.RefCount == 0) DestroyNotifier(&r->Notifier->Base);
}

void RemoveStep(void* context) {
  TInterfaceRef* services = static_cast<TInterfaceRef*>(context);
  AskForServices(services);
  ServicesMethodsOf(*services)->RemoveNotifier(*services, NotifierIndex);
}

void RemovalFailed(void* context) { ReleaseServices(static_cast<TInterfaceRef*>(context)); }

}  // namespace

void LM_REGISTER_STACK TCacheClearNotifier::FileNotification(TInterfaceRef, Int32, const char*,
                                                             Byte*) {}

void LM_REGISTER TCacheClearNotifier::BeforeCompile(TInterfaceRef, TInterfaceRef, Byte*) {
  CompileCache->Clear();
}

void LM_REGISTER TCacheClearNotifier::AfterCompile(TInterfaceRef, Byte) { CompileCache->Clear(); }

void RegisterCacheClearNotifier() {
  TRegistration registration = {NewCacheClearNotifier(), 0};
  CallWithUnwindCleanup(&RegisterStep, &RegistrationFailed, &registration);
  ReleaseServices(&registration.Services);
}

void UnregisterCacheClearNotifier() {
  TInterfaceRef services = 0;
  CallWithUnwindCleanup(&RemoveStep, &RemovalFailed, &services);
  ReleaseServices(&services);
}
