// The stand-in runtime's reference-counted object (TInterfacedObject's QueryInterface,
// _AddRef and _Release), TObject's destructor, and the interface cast by GUID, over the
// object model of abi/host_objects.h. A module makes the instance itself; these
// routines look the object up through its class table and free it when its count returns
// to zero.
//
// QueryInterface, _AddRef, _Release and the cast are fault points (host/common/fault_points.h):
// each may raise before or after its work; the first three may answer another value than
// the count or result they computed, and the cast may hand back no reference at all without
// raising.
#include <windows.h>

#include "host/common/fault_points.h"
#include "host/runtime/object_control.h"
#include "abi/host_routines.h"
#include "abi/host_objects.h"
#include "abi/runtime_errors.h"

LM_RUNTIME_OBJECT_ROUTINES(LM_HOST_EXPORT)
// The memory manager of this module.
LM_RUNTIME_MEMORY_ROUTINES(LM_HOST_EXPORT)

namespace {

LmObjectStats g_stats;

const TInterfaceEntry* EntryFor(const TClassTable* table, const TGUID& iid) {
  for (Int32 i = 0; i < table->InterfaceCount; ++i) {
    if (SameGuid(table->Interfaces[i].IID, iid)) return &table->Interfaces[i];
  }
  return nullptr;
}

// The end of a counting routine under a fault plan: raise, answer the plan's value, or
// answer what the routine computed.
Int32 AfterCountingWork(LmFaultKind fault, Int32 result) {
  if (fault == kFaultRaiseAfter) FaultRaise();
  if (fault == kFaultAnswer) return static_cast<Int32>(FaultValue());
  return result;
}

void ReleaseIfSet(TInterfaceRef ref) {
  if (ref != nullptr) BaseMethodsOf(ref)->Release(ref);
}

}  // namespace

extern "C" Int32 LM_STDCALL RuntimeInterfacedQueryInterface(TInterfacedObjectData* self, const TGUID* iid,
                                          TInterfaceRef* out) {
  const LmFaultKind fault = FaultOnEntry(kFaultQueryInterface);
  Int32 result = 0;
  const TInterfaceEntry* entry = EntryFor(self->ClassTable, *iid);
  if (entry == nullptr) {
    *out = nullptr;
    result = kNoInterface;
  } else {
    TInterfaceRef ref = reinterpret_cast<Byte*>(self) + entry->Offset;
    BaseMethodsOf(ref)->AddRef(ref);  // through the interface, as a derived class may count
    *out = ref;
  }
  return AfterCountingWork(fault, result);
}

extern "C" Int32 LM_STDCALL RuntimeInterfacedAddRef(TInterfacedObjectData* self) {
  const LmFaultKind fault = FaultOnEntry(kFaultAddRef);
  return AfterCountingWork(fault, ++self->RefCount);
}

extern "C" Int32 LM_STDCALL RuntimeInterfacedRelease(TInterfacedObjectData* self) {
  const LmFaultKind fault = FaultOnEntry(kFaultRelease);
  const Int32 count = --self->RefCount;
  if (count == 0) self->ClassTable->Destroy(self);
  return AfterCountingWork(fault, count);
}

extern "C" void LM_REGISTER RuntimeObjectDestroy(TInterfacedObjectData* self) {
  ++g_stats.destroyed;
  g_stats.last_destroyed = self;
  self->ClassTable = nullptr;  // a call through a stale reference then faults at once
  RuntimeFreeMem(self);
}

// Refuses an absent source as it refuses a GUID the source does not answer: a caller that
// goes on to call through the destination would otherwise call through a null reference.
extern "C" void LM_REGISTER RuntimeInterfaceCast(TInterfaceRef source, const TGUID* iid, TInterfaceRef* dest) {
  const LmFaultKind fault = FaultOnEntry(kFaultInterfaceCast);
  ++g_stats.casts;
  TInterfaceRef result = nullptr;
  if (source == nullptr || BaseMethodsOf(source)->QueryInterface(source, iid, &result) != 0 ||
      result == nullptr) {
    ++g_stats.casts_refused;
    RaiseException(kRuntimeInterfaceCast, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
  if (fault == kFaultAnswer) {  // no reference, and no error either
    ReleaseIfSet(result);
    result = nullptr;
  }
  TInterfaceRef previous = *dest;
  *dest = result;
  ReleaseIfSet(previous);
  if (fault == kFaultRaiseAfter) FaultRaise();
}

extern "C" void LmRuntimeObjectStats(LmObjectStats* out) { *out = g_stats; }
