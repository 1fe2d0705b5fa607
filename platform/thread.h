// The current thread's identity, cheap enough to test on every wrapper call. In 32-bit
// Windows code it is the linear address of the thread's information block, which the block
// holds at fs:[0x18] on every 32-bit Windows (one load, no call and no import; the thread id
// at fs:[0x24] is the NT family's alone); natively, the address of a per-thread byte. Neither
// is ever 0 or 1, which the call guard keeps for "no thread" and "inside the host".
#pragma once
#include "platform/types.h"

typedef NativeUInt TThreadId;

#if defined(_WIN32) && defined(__i386__)
inline TThreadId CurrentThreadId() {
  TThreadId id;
  __asm__("movl %%fs:0x18, %0" : "=r"(id));
  return id;
}
#else
inline TThreadId CurrentThreadId() {
  static thread_local Byte mark;
  return reinterpret_cast<TThreadId>(&mark);
}
#endif
