// The chain of a counted key by the byte-at-a-time definition. Paths take the one-pass
// PathKeyOf instead; a counted key reaches this only through the table's own operations.
#include "cache/key.h"

UInt32 ChainOfKey(TKeyRef key) {
  UInt32 sum = 0;
  for (UInt32 i = 0; i < key.Length && key.Text[i] != 0; ++i) sum += key.Text[i];
  return ChainOf(key.Length, sum);
}
