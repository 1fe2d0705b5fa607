// Keys of the lookup cache: 8-bit strings compared byte for byte, ordinal and case-sensitive,
// with no normalisation. During a call a key is the caller's bytes (TKeyRef, nothing copied);
// only a stored item owns a copy of them.
#pragma once
#include "platform/types.h"

struct TKeyRef {
  const Byte* Text;
  UInt32 Length;
};

// The number of chains a key can hash to; the table holds one spare head beyond these.
const UInt32 kHashChains = 4096;
const UInt32 kHashMask = kHashChains - 1;

// The chain of a key: its length plus the sum of its bytes, low 12 bits.
inline UInt32 ChainOf(UInt32 length, UInt32 byteSum) { return (length + byteSum) & kHashMask; }

// A key made from a zero-terminated path, with its chain computed in the same single pass.
// A null path address gives the empty key.
struct TPathKey {
  TKeyRef Key;
  UInt32 Chain;
};

TPathKey PathKeyOf(const char* path);

// Key equality: same length, then the same bytes in the same order.
inline bool KeysEqual(const Byte* a, const Byte* b, UInt32 length) {
  for (UInt32 i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
