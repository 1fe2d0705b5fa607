// Native side of the SSE2 probe. The native builds run on Linux, which turns the SSE state on
// wherever the processor has it, so an SSE2 instruction never faults there.
#include "platform/sse2_probe.h"

bool Sse2InstructionRuns() { return true; }
