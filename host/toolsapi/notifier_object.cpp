// The stand-in notifier base class TNotifierObject: its four operations, which the host's
// notifiers reach through entries 4-7 of their interface. Called on the object (register
// convention, the object in EAX); they only count, and remember the object last called on.
#define LM_BUILDING_TOOLSAPI 1
#include "host/toolsapi/toolsapi_control.h"
#include "abi/host_routines.h"

LM_TOOLSAPI_ROUTINES(LM_HOST_EXPORT)

namespace {
LmNotifierObjectStats g_stats;

void Count(int64_t& counter, const TInterfacedObjectData* self) {
  ++counter;
  g_stats.last_self = self;
}
}  // namespace

extern "C" void LM_REGISTER NotifierObjectAfterSave(TInterfacedObjectData* self) { Count(g_stats.after_save, self); }
extern "C" void LM_REGISTER NotifierObjectBeforeSave(TInterfacedObjectData* self) { Count(g_stats.before_save, self); }
extern "C" void LM_REGISTER NotifierObjectDestroyed(TInterfacedObjectData* self) { Count(g_stats.destroyed, self); }
extern "C" void LM_REGISTER NotifierObjectModified(TInterfacedObjectData* self) { Count(g_stats.modified, self); }

extern "C" void LmNotifierObjectGetStats(LmNotifierObjectStats* out) { *out = g_stats; }
