// Catching structured exceptions from mingw code, which has no __try/__except: runs a call
// under an exception registration record whose handler unwinds every frame inside the call
// (so their termination handlers run, as the host's own handlers would make them) and then
// resumes after the call with the exception's code.
#pragma once
#include <cstdint>
#include <utility>

namespace seh {

using Body = void (*)(void* context);

// 0 when body returned normally, else the code of the structured exception it raised.
uint32_t CallCatching(Body body, void* context);

template <class F>
uint32_t Catching(F& f) {
  return CallCatching([](void* context) { (*static_cast<F*>(context))(); },
                      static_cast<void*>(&f));
}

// Raises a non-continuable structured exception with the given code.
[[noreturn]] void Raise(uint32_t code);

}  // namespace seh
