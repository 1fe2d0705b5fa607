// Calls through a notifier interface exactly as the host makes them, each operation in its
// own convention, and measures whether the callee left the stack as the convention says:
// a small shim records the stack pointer before it pushes the stack arguments and compares
// it after the call, then puts it right so that a faulty callee cannot break the caller.
#define LM_BUILDING_TOOLSAPI 1
#include "host/toolsapi/toolsapi_control.h"

// int32 CallMeasured(target, regs[3] = EAX EDX ECX, stack[], stack_count, &result):
// pushes stack[] so that stack[0] ends lowest, loads the registers, calls target; returns
// the stack pointer after the call minus before the pushes.
extern "C" int32_t CallMeasured(const void* target, const uint32_t* regs, const uint32_t* stack,
                                uint32_t stack_count, uint32_t* result) asm("lm_call_measured");

asm(R"(
  .text
  .p2align 4
lm_call_measured:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 12(%ebp), %ebx
  movl 16(%ebp), %esi
  movl 20(%ebp), %ecx
  movl %esp, %edi
1:
  testl %ecx, %ecx
  jz 2f
  pushl -4(%esi,%ecx,4)
  decl %ecx
  jmp 1b
2:
  movl (%ebx), %eax
  movl 4(%ebx), %edx
  movl 8(%ebx), %ecx
  call *8(%ebp)
  movl 24(%ebp), %ecx
  movl %eax, (%ecx)
  movl %esp, %eax
  subl %edi, %eax
  movl %edi, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

namespace {

enum Convention { kStdcall, kRegister };

struct Shape {
  Convention convention;
  uint32_t args;  // after the interface reference
};

// The notifier interface's ten operations, in method table order.
const Shape kShapes[kNotifierOperations] = {
    {kStdcall, 2},   // QueryInterface: GUID address, address of the result reference
    {kStdcall, 0},   // _AddRef
    {kStdcall, 0},   // _Release
    {kRegister, 0},  // AfterSave
    {kRegister, 0},  // BeforeSave
    {kRegister, 0},  // Destroyed
    {kRegister, 0},  // Modified
    {kRegister, 3},  // FileNotification: code, file name, cancel flag's address (stack)
    {kRegister, 2},  // BeforeCompile: project reference, cancel flag's address
    {kRegister, 1},  // AfterCompile: succeeded
};

}  // namespace

extern "C" bool LmSendToNotifier(TInterfaceRef notifier, LmNotifierCall* call) {
  if (call->operation < 1 || call->operation > static_cast<int32_t>(kNotifierOperations)) {
    return false;
  }
  const Shape& shape = kShapes[call->operation - 1];
  uint32_t all[4] = {reinterpret_cast<uint32_t>(notifier), call->args[0], call->args[1],
                     call->args[2]};
  const uint32_t count = 1 + shape.args;
  uint32_t regs[3] = {0, 0, 0};
  const uint32_t* stack = all;
  uint32_t stack_count = count;
  if (shape.convention == kRegister) {
    const uint32_t in_regs = count < 3 ? count : 3;
    for (uint32_t i = 0; i < in_regs; ++i) regs[i] = all[i];
    stack = all + in_regs;
    stack_count = count - in_regs;
  }
  const void* const* table = *static_cast<const void* const* const*>(notifier);
  call->stack_delta =
      CallMeasured(table[call->operation - 1], regs, stack, stack_count, &call->result);
  return true;
}
