// Keys of the lookup cache: 8-bit strings compared byte for byte, ordinal and case-sensitive,
// with no normalisation. During a call a key is the caller's bytes (TKeyRef, nothing copied);
// only a stored item owns a copy of them.
//
// The key pass and the comparison work a machine word at a time: a path's length and byte
// sum come from aligned word loads (an aligned word never crosses a page, so the reads never
// fault past the terminating zero; the bytes outside the path are masked out), and two keys
// of equal length are compared word by word. The results are exactly those of the
// byte-at-a-time definitions.
#pragma once
#include "cache/word.h"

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

// The chain of a counted key, by the definition: its length plus its bytes up to the first
// zero byte, if any (keys made from paths hold none).
UInt32 ChainOfKey(TKeyRef key);


// Key equality: same length, then the same bytes in the same order. Keys of a word or more
// are compared a word at a time; the last word is read so that it ends with the key, which
// may overlap the word before it.
inline bool KeysEqual(const Byte* a, const Byte* b, UInt32 length) {
  if (length < kWordBytes) {
    for (UInt32 i = 0; i < length; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  const UInt32 last = length - kWordBytes;
  for (UInt32 i = 0; i < last; i += kWordBytes) {
    if (LoadUnaligned(a + i) != LoadUnaligned(b + i)) return false;
  }
  return LoadUnaligned(a + last) == LoadUnaligned(b + last);
}


// Inline, so that a wrapper's hit is one function. The aligned reads may fall outside the
// caller's string (never outside its page), which the address sanitizer is told to allow.
__attribute__((no_sanitize_address)) inline TPathKey PathKeyOf(const char* path) {
  using namespace key_words;
  TPathKey result;
  const Byte* text = reinterpret_cast<const Byte*>(path);
  result.Key.Text = text;
  result.Key.Length = 0;
  result.Chain = 0;
  if (text == 0) return result;

  const UInt32 offset = static_cast<UInt32>(reinterpret_cast<NativeUInt>(text) & (kWordBytes - 1));
  const TWord* word = reinterpret_cast<const TWord*>(text - offset);
  // Bytes of the first word before the path count as non-zero for the zero test and as 0 in
  // the sum.
  const TWord before = LowBytes(offset);
  TWord data = *word & ~before;
  TWord zeros = ZeroBytesOf(data | before);

  // Lanes are kept modulo 4096 as they grow, so they never overflow into each other.
  TWord lanes = 0;
  // Two words a turn, with the modulo once a turn (each lane stays below 4096 + 2 x 510).
  while (zeros == 0) {
    lanes = (lanes & kLaneMod) + LaneSums(data);
    data = *++word;
    zeros = ZeroBytesOf(data);
    if (zeros != 0) break;
    lanes += LaneSums(data);
    data = *++word;
    zeros = ZeroBytesOf(data);
  }
  // The last word: only its bytes before the terminating zero belong to the path.
  const UInt32 zeroAt = FirstZeroByte(zeros);
  lanes = (lanes & kLaneMod) + LaneSums(data & LowBytes(zeroAt));
  result.Key.Length = static_cast<UInt32>(reinterpret_cast<const Byte*>(word) + zeroAt - text);
  result.Chain = ChainOf(result.Key.Length, SumOfLanes(lanes));
  return result;
}
