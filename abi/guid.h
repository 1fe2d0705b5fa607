// The runtime's GUID layout (as Windows': 32-bit, two 16-bit, eight bytes).
#pragma once
#include "abi/types.h"

struct TGUID {
  UInt32 D1;
  UInt16 D2;
  UInt16 D3;
  Byte D4[8];
};

inline bool SameGuid(const TGUID& a, const TGUID& b) {
  if (a.D1 != b.D1 || a.D2 != b.D2 || a.D3 != b.D3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.D4[i] != b.D4[i]) return false;
  }
  return true;
}
