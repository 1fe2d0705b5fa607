// Pages of chosen protections for tests that hand the plug-in memory of odd shapes: a
// reserved, inaccessible range in which single pages are committed with a protection of the
// test's choosing; released again at the end.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

struct Pages {
  explicit Pages(int count) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page = info.dwPageSize;
    base = static_cast<uint8_t*>(VirtualAlloc(nullptr, count * page, MEM_RESERVE, PAGE_NOACCESS));
  }
  ~Pages() { VirtualFree(base, 0, MEM_RELEASE); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // True when page index is committed and carries the protection asked for.
  bool Commit(int index, DWORD protect) {
    if (VirtualAlloc(base + index * page, page, MEM_COMMIT, PAGE_READWRITE) == nullptr) return false;
    DWORD old = 0;
    return VirtualProtect(base + index * page, page, protect, &old) != 0;
  }

  uint8_t* base;
  size_t page;
};
