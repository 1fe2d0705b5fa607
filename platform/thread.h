// The current thread's identity, cheap enough to test on every wrapper call. In 32-bit
// Windows code it is the thread id that the thread information block holds at fs:[0x24]
// (one load, no call and no import); natively, the address of a per-thread byte. Neither is
// ever 0 or 1, which the call guard keeps for "no thread" and "inside the host".
#pragma once
#include "platform/types.h"

typedef NativeUInt TThreadId;

#if defined(_WIN32) && defined(__i386__)
inline TThreadId CurrentThreadId() {
  TThreadId id;
  __asm__("movl %%fs:0x24, %0" : "=r"(id));
  return id;
}
#else
inline TThreadId CurrentThreadId() {
  static thread_local Byte mark;
  return reinterpret_cast<TThreadId>(&mark);
}
#endif
