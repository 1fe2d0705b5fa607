#include "tests/support/host_error.h"

void RaiseHostError(uint32_t code) {
#ifdef _WIN32
  seh::Raise(code);
#else
  throw HostError{code};
#endif
}
