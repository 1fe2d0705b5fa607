// The chain of a counted key by the byte-at-a-time definition, and the byte sum of keys too
// long for the one-pass PathKeyOf. Paths take PathKeyOf; a counted key reaches ChainOfKey
// only through the table's own operations.
#include "cache/key.h"

UInt32 ChainOfKey(TKeyRef key) {
  UInt32 sum = 0;
  for (UInt32 i = 0; i < key.Length && key.Text[i] != 0; ++i) sum += key.Text[i];
  return ChainOf(key.Length, sum);
}

UInt32 ByteSumOfLongKey(const Byte* text, UInt32 length) {
  using namespace key_words;
  UInt32 sum = 0;
  UInt32 at = 0;
  UInt32 wordsLeft = length / kWordBytes;
  while (wordsLeft != 0) {
    const UInt32 run = wordsLeft < TByteSums::kMaxWords ? wordsLeft : TByteSums::kMaxWords;
    TByteSums sums = {0, 0};
    for (UInt32 i = 0; i < run; ++i, at += kWordBytes) sums.Add(LoadUnaligned(text + at));
    sum += sums.Sum();
    wordsLeft -= run;
  }
  for (; at < length; ++at) sum += text[at];
  return sum;
}
