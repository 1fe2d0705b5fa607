// The stand-in notifier base class TNotifierObject: its four operations, which the host's
// notifiers reach through entries 4-7 of their interface. Called on the object (register
// convention, the object in EAX); they only count, and remember the object last called on.
#define LM_BUILDING_TOOLSAPI 1
#include "host/toolsapi/toolsapi_control.h"
#include "platform/host_names.h"

extern "C" {
__declspec(dllexport) void LM_REGISTER NotifierObjectAfterSave(void* self)
    asm(LM_NAME_NOTIFIER_AFTER_SAVE);
__declspec(dllexport) void LM_REGISTER NotifierObjectBeforeSave(void* self)
    asm(LM_NAME_NOTIFIER_BEFORE_SAVE);
__declspec(dllexport) void LM_REGISTER NotifierObjectDestroyed(void* self)
    asm(LM_NAME_NOTIFIER_DESTROYED);
__declspec(dllexport) void LM_REGISTER NotifierObjectModified(void* self)
    asm(LM_NAME_NOTIFIER_MODIFIED);
}

namespace {
LmNotifierObjectStats g_stats;

void Count(int64_t& counter, const void* self) {
  ++counter;
  g_stats.last_self = self;
}
}  // namespace

void LM_REGISTER NotifierObjectAfterSave(void* self) { Count(g_stats.after_save, self); }
void LM_REGISTER NotifierObjectBeforeSave(void* self) { Count(g_stats.before_save, self); }
void LM_REGISTER NotifierObjectDestroyed(void* self) { Count(g_stats.destroyed, self); }
void LM_REGISTER NotifierObjectModified(void* self) { Count(g_stats.modified, self); }

extern "C" void LmNotifierObjectGetStats(LmNotifierObjectStats* out) { *out = g_stats; }
