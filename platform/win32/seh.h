// x86 structured exception handling without compiler support. An exception registration
// record is linked in through fs:0 for the duration of one call.
#pragma once
#include "platform/types.h"

// Values of EXCEPTION_RECORD's flags word during the second, unwinding pass.
const UInt32 kExceptionUnwinding = 0x2;
const UInt32 kExceptionExitUnwind = 0x4;

struct TExceptionRecord {
  UInt32 ExceptionCode;
  UInt32 ExceptionFlags;
  TExceptionRecord* ExceptionRecord;
  void* ExceptionAddress;
  UInt32 NumberParameters;
  NativeUInt ExceptionInformation[15];
};

const Int32 kExceptionContinueExecution = 0;
const Int32 kExceptionContinueSearch = 1;

struct TSehRegistration {
  TSehRegistration* Prev;
  void* Handler;
};

inline TSehRegistration* SehHead() {
  TSehRegistration* head;
  __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
  return head;
}

inline void SetSehHead(TSehRegistration* head) {
  __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}
