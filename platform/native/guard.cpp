// Native side of the unwind guard: errors are C++ exceptions here.
#include "platform/guard.h"

void CallWithUnwindCleanup(TGuardedStep step, TGuardedStep cleanup, void* context) {
  try {
    step(context);
  } catch (...) {
    cleanup(context);
    throw;
  }
}
