#include "host/common/seh_catch.h"

#include <windows.h>

namespace seh {
namespace {

struct CatchFrame {
  CatchFrame* prev;
  void* handler;
  void* resume[5];  // __builtin_setjmp buffer
  uint32_t code;
};

EXCEPTION_DISPOSITION __cdecl CatchHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*,
                                          void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
    return ExceptionContinueSearch;
  CatchFrame* self = static_cast<CatchFrame*>(frame);
  self->code = record->ExceptionCode;
  RtlUnwind(frame, nullptr, record, nullptr);
  __builtin_longjmp(self->resume, 1);
}

CatchFrame* Head() {
  CatchFrame* head;
  __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetHead(CatchFrame* head) { __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory"); }

__attribute__((noinline)) uint32_t Run(Body body, void* context, CatchFrame* volatile frame) {
  frame->prev = Head();
  frame->handler = reinterpret_cast<void*>(&CatchHandler);
  frame->code = 0;
  if (__builtin_setjmp(frame->resume) == 0) {
    SetHead(frame);
    body(context);
  }
  SetHead(frame->prev);
  return frame->code;
}

}  // namespace

uint32_t CallCatching(Body body, void* context) {
  CatchFrame frame;
  return Run(body, context, &frame);
}

void Raise(uint32_t code) {
  RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  __builtin_unreachable();
}

}  // namespace seh
