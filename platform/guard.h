// Runs a step with a clean-up that must happen if an error passes through it. Errors are the
// host runtime's (structured exceptions in the module, C++ exceptions natively); the clean-up
// runs while the error unwinds, and the error then goes on to the caller unchanged.
#pragma once

typedef void (*TGuardedStep)(void* context);

void CallWithUnwindCleanup(TGuardedStep step, TGuardedStep cleanup, void* context);
