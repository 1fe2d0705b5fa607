// Windows side of the unwind guard: a termination frame. Its handler does nothing on the
// first pass (the search for a handler goes on past it) and runs the clean-up once, when the
// frame is unwound by whoever handles the error further out.
#include "platform/guard.h"
#include "platform/win32/seh.h"

namespace {

struct TCleanupFrame {
  TSehRegistration Registration;
  TGuardedStep Cleanup;
  void* Context;
};

extern "C" Int32 __cdecl CleanupFrameHandler(TExceptionRecord* record, void* frame, void*,
                                             void*) {
  if ((record->ExceptionFlags & (kExceptionUnwinding | kExceptionExitUnwind)) != 0) {
    TCleanupFrame* self = static_cast<TCleanupFrame*>(frame);
    self->Cleanup(self->Context);
  }
  return kExceptionContinueSearch;
}

}  // namespace

void CallWithUnwindCleanup(TGuardedStep step, TGuardedStep cleanup, void* context) {
  TCleanupFrame frame;
  frame.Registration.Handler = reinterpret_cast<void*>(&CleanupFrameHandler);
  frame.Cleanup = cleanup;
  frame.Context = context;
  frame.Registration.Prev = SehHead();
  SetSehHead(&frame.Registration);
  step(context);
  SetSehHead(frame.Registration.Prev);
}
