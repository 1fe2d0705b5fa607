// Machine-word helpers for the key pass and the key comparison: words read from byte storage,
// the zero-byte test, and byte sums in 16-bit lanes. A word is the native pointer width (8
// bytes natively, 4 in the 32-bit module); every helper is exact for either width.
#pragma once
#include "platform/types.h"

// A machine word, read from byte storage of any type (hence may_alias).
typedef NativeUInt TWord __attribute__((may_alias));
const UInt32 kWordBytes = sizeof(TWord);

inline TWord LoadUnaligned(const Byte* at) {
  TWord word;
  __builtin_memcpy(&word, at, sizeof word);
  return word;
}

namespace key_words {

const TWord kAllOnes = ~TWord(0);
const TWord kLowBits = kAllOnes / 0xFF;             // 0x0101...01
const TWord kHighBits = kLowBits << 7;              // 0x8080...80
const TWord kEvenBytes = kAllOnes / 0xFFFF * 0xFF;  // 0x00FF00FF...: one byte per 16-bit lane
const TWord kLaneOnes = kAllOnes / 0xFFFF;          // 0x00010001...
const TWord kLaneMod = kLaneOnes * 0xFFF;           // 0x0FFF0FFF...: each lane modulo 4096

// The high bit of the first zero byte of a word is the lowest bit set here (bits above it
// may be set spuriously); no bit is set when the word holds no zero byte.
inline TWord ZeroBytesOf(TWord word) { return (word - kLowBits) & ~word & kHighBits; }

// The word's bytes summed pairwise into 16-bit lanes (each at most 510).
inline TWord LaneSums(TWord word) { return (word & kEvenBytes) + ((word >> 8) & kEvenBytes); }

// The sum of all lanes modulo 4096, which is all the chain needs. Each lane is first taken
// modulo 4096, so that no partial sum of the multiplication carries into the top lane.
inline UInt32 SumOfLanes(TWord lanes) {
  return static_cast<UInt32>(((lanes & kLaneMod) * kLaneOnes) >> (8 * kWordBytes - 16));
}

// The low `count` bytes of a word set (count below the word size).
inline TWord LowBytes(UInt32 count) { return (TWord(1) << (8 * count)) - 1; }

// The bytes below the first zero byte. The lowest bit set in `zeros` is the top bit of that
// byte; z ^ (z - 1) sets it and every bit below, and dropping one byte's worth leaves just
// the bytes before it.
inline TWord BytesBeforeZero(TWord zeros) { return (zeros ^ (zeros - 1)) >> 8; }

inline UInt32 FirstZeroByte(TWord zeros) {
  const UInt32 bit = kWordBytes == 8 ? static_cast<UInt32>(__builtin_ctzll(zeros))
                                     : static_cast<UInt32>(__builtin_ctz(static_cast<UInt32>(zeros)));
  return bit / 8;
}

}  // namespace key_words
