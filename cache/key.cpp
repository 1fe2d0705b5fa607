// One pass over a zero-terminated path: its length and the byte sum that picks its chain.
#include "cache/key.h"

TPathKey PathKeyOf(const char* path) {
  TPathKey result;
  const Byte* text = reinterpret_cast<const Byte*>(path);
  UInt32 length = 0;
  UInt32 sum = 0;
  if (text != 0) {
    for (Byte b = text[0]; b != 0; b = text[++length]) sum += b;
  }
  result.Key.Text = text;
  result.Key.Length = length;
  result.Chain = ChainOf(length, sum);
  return result;
}
