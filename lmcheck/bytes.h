// The two spellings of a module file's numbers that every part of lmcheck shares: reading a
// little-endian field from bytes already known to be there, and writing a 32-bit value as
// the report shows addresses and fields (0x and eight upper-case hex digits).
#pragma once
#include <cstdint>
#include <string>

namespace lmcheck {

inline uint16_t Le16(const uint8_t* at) { return uint16_t(at[0] | (at[1] << 8)); }

inline uint32_t Le32(const uint8_t* at) {
  return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) |
         (uint32_t(at[3]) << 24);
}

inline std::string Hex32(uint32_t value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
  return text;
}

}  // namespace lmcheck
