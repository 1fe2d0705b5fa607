// The host's own callback record in the stand-in core module: 18 distinct functions of the
// per-path shape, each counting its calls. Entry 0 opens the file for reading as a host
// would (a handle-like value when it can, -1 when it cannot; the handle is closed again at
// once); entry 6 answers with the file's last-write time stamp as a packed date and time
// (-1 when it has none). The other entries answer 1000 + their number.
//
// Entries 0 and 6 are fault points (host/common/fault_points.h): each may raise before or
// after answering, answer another value, or, once it has its answer, rewrite the caller's
// path in place (odd behaviour 1: swap the two bytes before the last two, which keeps the
// length and the byte sum; 2: upper-case every ASCII letter).
#include <windows.h>

#include "host/common/fault_points.h"
#include <cstring>

#include "host/core/core_control.h"
#include "host/core/host_record.h"

// The record is named for the assembler so that CPPCompilerInit's code can carry its address.
TCppCallbacks LmCoreRecord asm("lm_core_host_record");

namespace {

LmEntryStats g_stats[kCallbackEntries];
uint32_t g_raise[kCallbackEntries];

void Note(UInt32 entry, const char* path) {
  ++g_stats[entry].calls;
  if (path == nullptr) {
    g_stats[entry].last_path[0] = '\0';
  } else {
    strncpy(g_stats[entry].last_path, path, sizeof g_stats[entry].last_path - 1);
    g_stats[entry].last_path[sizeof g_stats[entry].last_path - 1] = '\0';
  }
  if (g_raise[entry] != 0) {
    const uint32_t code = g_raise[entry];
    g_raise[entry] = 0;
    RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
}

Int32 Answered(UInt32 entry, Int32 result) {
  g_stats[entry].last_result = result;
  return result;
}

Int32 OpenForReading(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  CloseHandle(file);
  return static_cast<Int32>(reinterpret_cast<uintptr_t>(file));
}

Int32 LastWriteStamp(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path == nullptr || !GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
  FILETIME local;
  WORD date = 0, time = 0;
  if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) ||
      !FileTimeToDosDateTime(&local, &date, &time))
    return -1;
  return static_cast<Int32>((static_cast<uint32_t>(date) << 16) | time);
}

void RewriteInPlace(const char* path, uint32_t how) {
  char* bytes = const_cast<char*>(path);
  const size_t n = path ? strlen(path) : 0;
  if (how == 1 && n >= 4) {
    const char first = bytes[n - 4];
    bytes[n - 4] = bytes[n - 3];
    bytes[n - 3] = first;
  } else if (how == 2) {
    for (size_t i = 0; i < n; ++i) {
      if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<char>(bytes[i] - 'a' + 'A');
    }
  }
}

Int32 AfterFault(LmFaultKind fault, const char* path, Int32 result) {
  if (fault == kFaultRaiseAfter) FaultRaise();
  if (fault == kFaultAnswer) return static_cast<Int32>(FaultValue());
  if (fault == kFaultMisbehave) RewriteInPlace(path, FaultValue());
  return result;
}

template <UInt32 N>
Int32 LM_STDCALL HostEntry(const char* path) {
  const LmFaultKind fault = N == kLookupEntry  ? FaultOnEntry(kFaultEntry0)
                            : N == kQueryEntry ? FaultOnEntry(kFaultEntry6)
                                               : kFaultOff;
  Note(N, path);
  if (N == kLookupEntry) return AfterFault(fault, path, Answered(N, path ? OpenForReading(path) : -1));
  if (N == kQueryEntry) return AfterFault(fault, path, Answered(N, LastWriteStamp(path)));
  return Answered(N, static_cast<Int32>(1000 + N));
}

template <UInt32... N>
struct EntryTable {
  static constexpr TPathCallback functions[sizeof...(N)] = {&HostEntry<N>...};
};

using OwnEntries = EntryTable<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17>;
static_assert(sizeof(OwnEntries::functions) / sizeof(OwnEntries::functions[0]) == kCallbackEntries,
              "one function per entry");

bool ValidEntry(int32_t entry) { return entry >= 0 && entry < static_cast<int32_t>(kCallbackEntries); }

}  // namespace

void FillHostRecord() {
  for (UInt32 i = 0; i < kCallbackEntries; ++i)
    LmCoreRecord.Entries[i] = reinterpret_cast<TCallbackEntry>(OwnEntries::functions[i]);
}

extern "C" {

__declspec(dllexport) TCppCallbacks* LmCoreHostRecord() { return &LmCoreRecord; }

__declspec(dllexport) void LmCoreEntryStats(int32_t entry, LmEntryStats* out) {
  *out = ValidEntry(entry) ? g_stats[entry] : LmEntryStats{};
}

__declspec(dllexport) void LmCoreResetStats() {
  memset(g_stats, 0, sizeof g_stats);
  memset(g_raise, 0, sizeof g_raise);
}

__declspec(dllexport) TCallbackEntry LmCoreSetEntry(int32_t entry, TCallbackEntry function) {
  if (!ValidEntry(entry)) return nullptr;
  TCallbackEntry old = LmCoreRecord.Entries[entry];
  LmCoreRecord.Entries[entry] =
      function ? function : reinterpret_cast<TCallbackEntry>(OwnEntries::functions[entry]);
  return old;
}

__declspec(dllexport) void LmCoreRaiseOnNextCall(int32_t entry, uint32_t code) {
  if (ValidEntry(entry)) g_raise[entry] = code;
}

}  // extern "C"
