// Windows side of pinning: the module loads itself once more by its own file name, which
// every Windows version the host ran on supports (the pin flag of GetModuleHandleEx does not
// reach back that far), and never frees that reference.
#include "platform/pin.h"

#include "platform/win32/os.h"

// The linker's symbol at the first byte of this module's image: its instance handle.
extern "C" Byte __ImageBase;

namespace {

// MAX_PATH characters and the terminator: the longest name a module loaded by name can have.
const UInt32 kModulePathChars = 261;

bool Pinned = false;

}  // namespace

void PinThisModule() {
  if (Pinned) return;
  char path[kModulePathChars];
  const UInt32 length = GetModuleFileNameA(&__ImageBase, path, kModulePathChars);
  if (length == 0 || length >= kModulePathChars) return;  // a cut-off name could be another file
  path[length] = 0;
  Pinned = LoadLibraryA(path) != 0;
}
