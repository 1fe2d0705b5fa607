// A description of the first instruction of a routine's code, for reports: enough of the
// 32-bit x86 encoding to name the forms a routine that hands out a record's address may take
// (push imm32, mov r32 imm32, a load from an absolute address, a relative call or jump) and
// the usual first instructions of a routine that does not.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace lmcheck {

// `code` holds the first `length` bytes of the routine; `address` is the routine's own
// address (for relative targets).
std::string DescribeFirstInstruction(const uint8_t* code, size_t length, uint32_t address);

}  // namespace lmcheck
