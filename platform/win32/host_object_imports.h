// What the plug-in module imports for the host objects it makes and the host interfaces it
// calls: the runtime's reference-counted object, TObject's destructor and the interface
// cast (rtl60.bpl / Vcl50.bpl), BorlandIDEServices and the notifier base class's four
// operations (designide60.bpl / Vcl50.bpl). Layouts and conventions: platform/host_objects.h.
#pragma once
#include "platform/host_names.h"
#include "platform/host_objects.h"

extern "C" {
__declspec(dllimport) Int32 LM_STDCALL RuntimeInterfacedQueryInterface(
    TInterfacedObjectData* self, const TGUID* iid, TInterfaceRef* out)
    asm(LM_NAME_INTERFACED_QUERY_INTERFACE);
__declspec(dllimport) Int32 LM_STDCALL RuntimeInterfacedAddRef(TInterfacedObjectData* self)
    asm(LM_NAME_INTERFACED_ADD_REF);
__declspec(dllimport) Int32 LM_STDCALL RuntimeInterfacedRelease(TInterfacedObjectData* self)
    asm(LM_NAME_INTERFACED_RELEASE);
__declspec(dllimport) void LM_REGISTER RuntimeObjectDestroy(TInterfacedObjectData* self)
    asm(LM_NAME_OBJECT_DESTROY);
// Raises the runtime's interface-cast error when source does not answer iid.
__declspec(dllimport) void LM_REGISTER RuntimeInterfaceCast(TInterfaceRef source,
                                                            const TGUID* iid,
                                                            TInterfaceRef* dest)
    asm(LM_NAME_INTERFACE_CAST);

__declspec(dllimport) extern TInterfaceRef BorlandIDEServices asm(LM_NAME_IDE_SERVICES);

__declspec(dllimport) void LM_REGISTER NotifierObjectAfterSave(TInterfacedObjectData* self)
    asm(LM_NAME_NOTIFIER_AFTER_SAVE);
__declspec(dllimport) void LM_REGISTER NotifierObjectBeforeSave(TInterfacedObjectData* self)
    asm(LM_NAME_NOTIFIER_BEFORE_SAVE);
__declspec(dllimport) void LM_REGISTER NotifierObjectDestroyed(TInterfacedObjectData* self)
    asm(LM_NAME_NOTIFIER_DESTROYED);
__declspec(dllimport) void LM_REGISTER NotifierObjectModified(TInterfacedObjectData* self)
    asm(LM_NAME_NOTIFIER_MODIFIED);
}
