// Errors as the host raises them, for tests that run natively and under wine alike:
// natively a C++ exception carrying the code, under wine a structured exception.
#pragma once
#include <cstdint>

#ifdef _WIN32
#include "host/common/seh_catch.h"
#endif

struct HostError {
  uint32_t code;
};

[[noreturn]] void RaiseHostError(uint32_t code);

// The code of the error that f raised, or 0 when it returned normally.
template <class F>
uint32_t ErrorRaisedBy(F&& f) {
#ifdef _WIN32
  return seh::Catching(f);
#else
  try {
    f();
  } catch (const HostError& error) {
    return error.code;
  }
  return 0;
#endif
}
