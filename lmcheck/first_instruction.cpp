#include "lmcheck/first_instruction.h"

#include <cstdio>

#include "lmcheck/bytes.h"

namespace lmcheck {
namespace {

const char* const kRegisters[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};

}  // namespace

std::string DescribeFirstInstruction(const uint8_t* code, size_t length, uint32_t address) {
  if (length == 0) return "(no code bytes)";
  const uint8_t op = code[0];
  const bool imm32 = length >= 5;
  if (op == 0x68 && imm32) return "push " + Hex32(Le32(code + 1));
  if (op >= 0xB8 && op <= 0xBF && imm32)
    return std::string("mov ") + kRegisters[op - 0xB8] + ", " + Hex32(Le32(code + 1));
  if (op == 0xA1 && imm32) return "mov eax, [" + Hex32(Le32(code + 1)) + "]";
  if (op == 0xA3 && imm32) return "mov [" + Hex32(Le32(code + 1)) + "], eax";
  if ((op == 0xE8 || op == 0xE9) && imm32) {
    const uint32_t target = address + 5 + Le32(code + 1);
    return std::string(op == 0xE8 ? "call " : "jmp ") + Hex32(target) + " (relative)";
  }
  if (op == 0xFF && length >= 6 && code[1] == 0x25) return "jmp [" + Hex32(Le32(code + 2)) + "]";
  if (op >= 0x50 && op <= 0x57) return std::string("push ") + kRegisters[op - 0x50];
  if (op >= 0x58 && op <= 0x5F) return std::string("pop ") + kRegisters[op - 0x58];
  if (op == 0xC3) return "ret";
  if (op == 0xC2) return "ret imm16";
  if (op == 0xCC) return "int3";
  if (op == 0x90) return "nop";
  if (op == 0x8B || op == 0x89) return "mov r/m32 (register or memory operand)";
  char text[48];
  std::snprintf(text, sizeof text, "opcode 0x%02X (not one of the forms above)", op);
  return text;
}

}  // namespace lmcheck
