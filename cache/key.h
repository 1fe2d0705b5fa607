// Keys of the lookup cache: 8-bit strings compared byte for byte, ordinal and case-sensitive,
// with no normalisation. During a call a key is the caller's bytes (TKeyRef, nothing copied);
// only a stored item owns a copy of them.
//
// The key pass and the comparison work a machine word at a time: a path's length and byte
// sum come from aligned word loads (an aligned word never crosses a page, so the reads never
// fault past the terminating zero; the bytes outside the path are masked out), with a cheap
// filter for the zero byte and a sum of four instructions a word; two keys of equal length
// are compared two words a test. The results are exactly those of the byte-at-a-time
// definitions.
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

LM_HIT TPathKey MakePathKey(const Byte* text, UInt32 length, UInt32 chain) {
  TPathKey key;
  key.Key.Text = text;
  key.Key.Length = length;
  key.Chain = chain;
  return key;
}

// The chain of a counted key, by the definition: its length plus its bytes up to the first
// zero byte, if any (keys made from paths hold none).
UInt32 ChainOfKey(TKeyRef key);


// Key equality: same length, then the same bytes in the same order. The table picks the
// comparison once by the key's length, before it walks a chain. Words are compared by
// exclusive or, two at a time; a last word or pair is read so that it ends with the key,
// overlapping the words before it.

// Keys shorter than a word, byte by byte.
LM_HIT bool ShortKeysEqual(const Byte* a, const Byte* b, UInt32 length) {
  for (UInt32 i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

LM_HIT TWord WordPairDifference(const Byte* a, const Byte* b, NativeUInt first,
                                NativeUInt second) {
  return (LoadUnaligned(a + first) ^ LoadUnaligned(b + first)) |
         (LoadUnaligned(a + second) ^ LoadUnaligned(b + second));
}

// Keys of one word up to two: the first word and the word that ends the key.
LM_HIT bool MidKeysEqual(const Byte* a, const Byte* b, UInt32 length) {
  return WordPairDifference(a, b, 0, length - kWordBytes) == 0;
}

// Keys of two words or more: pairs from the start, then the pair that ends the key.
LM_HIT bool LongKeysEqual(const Byte* a, const Byte* b, UInt32 length) {
  const NativeUInt lastPair = length - 2 * kWordBytes;
  for (NativeUInt at = 0; at < lastPair; at += 2 * kWordBytes) {
    if (WordPairDifference(a, b, at, at + kWordBytes) != 0) return false;
  }
  return WordPairDifference(a, b, lastPair, lastPair + kWordBytes) == 0;
}

inline bool KeysEqual(const Byte* a, const Byte* b, UInt32 length) {
  if (length < kWordBytes) return ShortKeysEqual(a, b, length);
  if (length < 2 * kWordBytes) return MidKeysEqual(a, b, length);
  return LongKeysEqual(a, b, length);
}

// The bytes of a path, read in aligned words up to the word that holds its terminating zero.
// An aligned word never crosses a page, so no read faults past the zero; and no word is read
// until the word before it is known to hold no zero byte, so none lies wholly past the string.
struct TPathWords {
  const TWord* Last;  // the word that holds the terminating zero
  TWord LastWord;     // its bytes, those before the path cleared
  TWord Zeros;        // ZeroBytesOf that word (bytes before the path count as non-zero)
};

// True, with `zeros` set, when the word holds a zero byte: the cheap filter first, the exact
// test only when that fires.
LM_HIT bool EndsHere(TWord word, TWord& zeros) {
  using namespace key_words;
  if (!MayHoldZero(word)) return false;
  zeros = ZeroBytesOf(word);
  return zeros != 0;
}

// The first word of a path that does not start on a word: masked, so that bytes before the
// path count as non-zero for the zero test and as 0 in the sum. True when the path ends in it.
LM_HIT_UNCHECKED bool EndsInUnalignedStart(NativeUInt address, key_words::TByteSums& sums,
                                           TPathWords& end) {
  using namespace key_words;
  const TWord keep = kAllOnes << ((address & (kWordBytes - 1)) * 8);
  end.LastWord = end.Last[0] & keep;
  if (EndsHere(end.LastWord | ~keep, end.Zeros)) return true;
  sums.Add(end.LastWord);
  ++end.Last;
  return false;
}

// Adds every word before the last to `sums`, two words a turn.
LM_HIT_UNCHECKED TPathWords ScanPath(const Byte* text, key_words::TByteSums& sums) {
  const NativeUInt address = reinterpret_cast<NativeUInt>(text);
  TPathWords end;
  end.Last = reinterpret_cast<const TWord*>(address & ~NativeUInt(kWordBytes - 1));
  if ((address & (kWordBytes - 1)) != 0 && EndsInUnalignedStart(address, sums, end)) return end;
  for (;;) {
    end.LastWord = end.Last[0];
    if (EndsHere(end.LastWord, end.Zeros)) return end;
    sums.Add(end.LastWord);
    end.LastWord = end.Last[1];
    if (EndsHere(end.LastWord, end.Zeros)) {
      ++end.Last;
      return end;
    }
    sums.Add(end.LastWord);
    end.Last += 2;
  }
}

// The byte sum of a key too long for one run of lane sums, in runs of whole words and a byte
// tail. Paths are far shorter, so the one-pass key below hands only such keys here.
UInt32 ByteSumOfLongKey(const Byte* text, UInt32 length);

// The longest key whose byte sum the single pass takes exactly: each byte position of a word
// then holds at most kMaxWords of the key's bytes, however the key is aligned.
const UInt32 kLongKeyLength = key_words::TByteSums::kMaxWords * kWordBytes;

// Inline, so that a wrapper's hit is one function. The aligned reads may fall outside the
// caller's string (never outside its page), which the address sanitizer is told to allow.
LM_HIT_UNCHECKED TPathKey PathKeyOf(const char* path) {
  using namespace key_words;
  const Byte* text = reinterpret_cast<const Byte*>(path);
  if (text == 0) return MakePathKey(text, 0, 0);

  TByteSums sums = {0, 0};
  const TPathWords end = ScanPath(text, sums);
  // The last word: only its bytes before the terminating zero belong to the path.
  const UInt32 zeroAt = FirstZeroByte(end.Zeros);
  sums.Add(end.LastWord & LowBytes(zeroAt));
  const UInt32 length =
      static_cast<UInt32>(reinterpret_cast<const Byte*>(end.Last) + zeroAt - text);
  const UInt32 byteSum = length <= kLongKeyLength ? sums.Sum() : ByteSumOfLongKey(text, length);
  return MakePathKey(text, length, ChainOf(length, byteSum));
}
