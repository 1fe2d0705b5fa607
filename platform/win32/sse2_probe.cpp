// Windows side of the SSE2 probe: one SSE2 instruction run under an exception handler frame.
// The frame's handler catches only a fault of that instruction, on the first pass, and
// resumes at the instruction after it; the probed instruction changes nothing but xmm0, so
// skipping it leaves every register the code after it relies on as it was. Any other error
// goes on to the frames further out.
#include "platform/sse2_probe.h"

#include "platform/win32/seh.h"

namespace {

// A test build runs an instruction that faults on every processor in the SSE2 instruction's
// place, so that the word pass is seen chosen under wine.
#if defined(LM_SSE2_PROBE_FAULTS)
#define LM_SSE2_PROBE_INSTRUCTION "ud2"
#else
#define LM_SSE2_PROBE_INSTRUCTION "pxor %%xmm0, %%xmm0"
#endif

#if defined(__SSE2__)
#define LM_SSE2_PROBE_CLOBBERS "xmm0", "memory"
#else
#define LM_SSE2_PROBE_CLOBBERS "memory"
#endif

struct TProbeFrame {
  TSehRegistration Registration;
  void* ProbeAt;   // the probed instruction
  void* ResumeAt;  // the one after it
  UInt32 Faulted;
};

// The offset of Eip in the 32-bit x86 thread context the handler is given.
const UInt32 kContextEip = 0xB8;

extern "C" Int32 __cdecl ProbeFrameHandler(TExceptionRecord* record, void* frame, void* context,
                                           void*) {
  TProbeFrame* self = static_cast<TProbeFrame*>(frame);
  if ((record->ExceptionFlags & (kExceptionUnwinding | kExceptionExitUnwind)) != 0 ||
      record->ExceptionAddress != self->ProbeAt)
    return kExceptionContinueSearch;
  self->Faulted = 1;
  *reinterpret_cast<void**>(static_cast<Byte*>(context) + kContextEip) = self->ResumeAt;
  return kExceptionContinueExecution;
}

}  // namespace

bool Sse2InstructionRuns() {
  TProbeFrame frame;
  frame.Registration.Handler = reinterpret_cast<void*>(&ProbeFrameHandler);
  frame.Faulted = 0;
  frame.Registration.Prev = SehHead();
  SetSehHead(&frame.Registration);
  __asm__ __volatile__(
      "movl $1f, %c[probe](%0)\n\t"
      "movl $2f, %c[resume](%0)\n"
      "1:\n\t" LM_SSE2_PROBE_INSTRUCTION "\n"
      "2:\n\t"
      :
      : "r"(&frame), [probe] "i"(__builtin_offsetof(TProbeFrame, ProbeAt)),
        [resume] "i"(__builtin_offsetof(TProbeFrame, ResumeAt))
      : LM_SSE2_PROBE_CLOBBERS);
  SetSehHead(frame.Registration.Prev);
  return frame.Faulted == 0;
}
