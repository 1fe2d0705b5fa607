// Windows side of pinning. Three ways, tried in turn until one holds:
//  - by address: GetModuleHandleExW with the pin flag, on the address of this image (XP and
//    later), which holds the image itself and reads no name;
//  - by wide file name: LoadLibraryW on the name GetModuleFileNameW gives (the NT family;
//    95, 98 and ME export both but they always fail there);
//  - by 8-bit file name: LoadLibraryA on the name GetModuleFileNameA gives (every Windows).
// The first two ways are looked up at run time, so the module still loads where they are
// missing. A file name can name another file: cut off, with characters outside the ANSI code
// page lost, or best-fitted to a folder beside the real one. So a handle that a load gives
// back is kept only when it is this image's own base; any other is freed at once, and the
// next way is tried. The reference a way takes is never given back.
//
// Pinning runs on the host's main thread, as start-up and shut-down do; it is not made safe
// for two threads pinning at once.
#include "platform/pin.h"

#include "platform/win32/os.h"

// The linker's symbol at the first byte of this module's image: its instance handle.
extern "C" Byte __ImageBase;

namespace {

typedef Int32(__stdcall* TGetModuleHandleExW)(UInt32 flags, const wchar_t* name, void** module);
typedef UInt32(__stdcall* TGetModuleFileNameW)(void* module, wchar_t* path, UInt32 size);
typedef void*(__stdcall* TLoadLibraryW)(const wchar_t* name);
typedef Int32(__stdcall* TFreeLibrary)(void* module);

const UInt32 kGetModuleHandleExPin = 0x1;          // GET_MODULE_HANDLE_EX_FLAG_PIN
const UInt32 kGetModuleHandleExFromAddress = 0x4;  // GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS

// MAX_PATH characters and the terminator: the longest 8-bit name a module can be loaded by.
const UInt32 kShortPathChars = 261;
// The longest wide name the OS has (32,767 characters and the terminator), with room before
// it for the long-path prefix (\\?\ for a drive path, \\?\UNC for a share).
const UInt32 kWidePathChars = 32768;
const UInt32 kPrefixRoom = 7;

// The wide name is read into a static buffer, not onto the stack: the module is built
// without stack probes, and a 64 KiB frame would step over the guard page of whatever
// thread the host calls from. It is touched only by the first pin that gets this far.
wchar_t WidePath[kPrefixRoom + kWidePathChars];

bool Pinned = false;

void* ThisImage() { return &__ImageBase; }

void* Kernel32Routine(const char* name) {
  void* kernel32 = GetModuleHandleA("kernel32.dll");
  return kernel32 != 0 ? GetProcAddress(kernel32, name) : 0;
}

// Keeps a loaded module's reference only when it is this image; any other module is let go.
// FreeLibrary, which every Windows has, is looked up rather than imported so that the import
// table stays as it was.
bool HoldsThisImage(void* loaded) {
  if (loaded == ThisImage()) return true;
  TFreeLibrary freeLibrary = reinterpret_cast<TFreeLibrary>(Kernel32Routine("FreeLibrary"));
  if (loaded != 0 && freeLibrary != 0) freeLibrary(loaded);
  return false;
}

bool PinByAddress() {
  TGetModuleHandleExW getHandle =
      reinterpret_cast<TGetModuleHandleExW>(Kernel32Routine("GetModuleHandleExW"));
  if (getHandle == 0) return false;
  void* module = 0;
  const Int32 done = getHandle(kGetModuleHandleExPin | kGetModuleHandleExFromAddress,
                               reinterpret_cast<const wchar_t*>(ThisImage()), &module);
  return done != 0 && module == ThisImage();
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The start of the name at WidePath + kPrefixRoom, with the long-path prefix written in
// front of it when it is too long for a plain name and has none yet: LoadLibraryW takes a
// name past MAX_PATH only in that form.
const wchar_t* WithLongPathPrefix(UInt32 length) {
  wchar_t* name = WidePath + kPrefixRoom;
  if (length < kShortPathChars - 1) return name;
  if (IsSeparator(name[0]) && IsSeparator(name[1])) {
    if (name[2] == L'?' || name[2] == L'.') return name;  // \\?\ or \\.\ already
    // \\server\share becomes \\?\UNC\server\share: the prefix takes the first separator's
    // place and the second stays.
    static const wchar_t kUnc[] = L"\\\\?\\UNC";
    for (UInt32 i = 0; i < kPrefixRoom; ++i) WidePath[i] = kUnc[i];
    return WidePath;
  }
  static const wchar_t kDrive[] = L"\\\\?\\";
  wchar_t* start = name - 4;
  for (UInt32 i = 0; i < 4; ++i) start[i] = kDrive[i];
  return start;
}

bool PinByWideName() {
  TGetModuleFileNameW fileName =
      reinterpret_cast<TGetModuleFileNameW>(Kernel32Routine("GetModuleFileNameW"));
  TLoadLibraryW load = reinterpret_cast<TLoadLibraryW>(Kernel32Routine("LoadLibraryW"));
  if (fileName == 0 || load == 0) return false;
  wchar_t* name = WidePath + kPrefixRoom;
  const UInt32 length = fileName(ThisImage(), name, kWidePathChars);
  if (length == 0 || length >= kWidePathChars) return false;  // a cut-off name: another file
  name[length] = 0;
  return HoldsThisImage(load(WithLongPathPrefix(length)));
}

bool PinByShortName() {
  char path[kShortPathChars];
  const UInt32 length = GetModuleFileNameA(ThisImage(), path, kShortPathChars);
  if (length == 0 || length >= kShortPathChars) return false;
  path[length] = 0;
  return HoldsThisImage(LoadLibraryA(path));
}

}  // namespace

void PinThisModule() {
  if (Pinned) return;
  Pinned = PinByAddress() || PinByWideName() || PinByShortName();
}
