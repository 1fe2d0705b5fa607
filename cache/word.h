// Machine-word helpers for the key pass and the key comparison: words read from byte storage,
// the zero-byte tests, and byte sums kept in 16-bit lanes. A word is the native pointer width
// (8 bytes natively, 4 in the 32-bit module); every helper is exact for either width.
#pragma once
#include "abi/types.h"

// A remembered answer is one function, whatever the size limits of the optimisation level:
// the helpers of its hit are inlined by force. The key pass reads outside the caller's string
// (never outside its page), so the address sanitizer is told not to check it, and a function
// it does not check cannot be forced into one it does; there it stays an ordinary inline.
#define LM_HIT inline __attribute__((always_inline))
// GCC says it builds with the address sanitizer through a macro, clang through a feature test.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LM_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(LM_ADDRESS_SANITIZER)
#define LM_HIT_UNCHECKED __attribute__((no_sanitize_address)) inline
#else
#define LM_HIT_UNCHECKED __attribute__((no_sanitize_address)) inline __attribute__((always_inline))
#endif

// A machine word, read from byte storage of any type (hence may_alias).
typedef NativeUInt TWord __attribute__((may_alias));
const UInt32 kWordBytes = sizeof(TWord);
const UInt32 kWordBits = 8 * kWordBytes;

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

// A cheaper filter for the same question: never false when a word holds a zero byte, and
// also true when it holds a byte above 0x80, which path bytes rarely are. Subtracting one
// from every byte borrows only out of a zero byte, so without one each byte just drops by one.
inline bool MayHoldZero(TWord word) { return ((word - kLowBits) & kHighBits) != 0; }

// The low `count` bytes of a word set (count below the word size). The bytes below the first
// zero byte are LowBytes(FirstZeroByte(zeros)): a mask made from the count alone holds no bit
// of the bytes past the zero, which may lie outside the caller's string.
inline TWord LowBytes(UInt32 count) { return (TWord(1) << (8 * count)) - 1; }

inline UInt32 FirstZeroByte(TWord zeros) {
  const UInt32 bit = kWordBytes == 8 ? static_cast<UInt32>(__builtin_ctzll(zeros))
                                     : static_cast<UInt32>(__builtin_ctz(static_cast<UInt32>(zeros)));
  return bit / 8;
}

// The sum of the bytes of a run of words, modulo 4096, at four instructions a word: the plain
// sum of the words, and the sum of their odd-numbered bytes, one per 16-bit lane. The word sum
// less 256 times the odd lanes is exactly the even bytes' lanes (what carries off the top of
// the word sum carries off the shifted odd lanes alike); adding the odd lanes back, 255 times
// in all, leaves each lane holding the sum of its two bytes. That is exact while no lane
// passes 0xFFFF: for up to kMaxWords = 128 words (128 x 2 x 255 = 65280).
struct TByteSums {
  static const UInt32 kMaxWords = 128;

  TWord Words;
  TWord OddLanes;

  LM_HIT void Add(TWord word) {
    Words += word;
    OddLanes += (word >> 8) & kEvenBytes;
  }

  // Congruent to the byte sum modulo 4096. Each lane is first taken modulo 4096, so that no
  // partial sum of the multiplication that adds up the lanes carries into the top lane.
  LM_HIT UInt32 Sum() const {
    const TWord lanes = (Words - OddLanes * InRegister(0xFF)) & kLaneMod;
    return static_cast<UInt32>((lanes * InRegister(kLaneOnes)) >> (kWordBits - 16));
  }

  // A constant the compiler cannot see through, so that multiplying by it is one multiply
  // instruction rather than the longer run of shifts and adds it picks for a known one.
  static TWord InRegister(TWord value) {
    asm("" : "+r"(value));
    return value;
  }
};

}  // namespace key_words
