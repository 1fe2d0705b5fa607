#include "host/program/import_slots.h"

#include <cstring>

namespace lmhost {
namespace {

template <class T>
T* At(HMODULE module, DWORD rva) {
  return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + rva);
}

const IMAGE_DATA_DIRECTORY* ImportDirectory(HMODULE module) {
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  auto nt = At<const IMAGE_NT_HEADERS32>(module, static_cast<DWORD>(dos->e_lfanew));
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  return dir->VirtualAddress == 0 ? nullptr : dir;
}

// The slot by name through the lookup table; when the module has none, by the address that
// the loader bound.
void** SlotIn(HMODULE module, const IMAGE_IMPORT_DESCRIPTOR* d, const char* dll, const char* function) {
  auto slots = At<IMAGE_THUNK_DATA32>(module, d->FirstThunk);
  if (d->OriginalFirstThunk != 0) {
    auto names = At<const IMAGE_THUNK_DATA32>(module, d->OriginalFirstThunk);
    for (int i = 0; names[i].u1.AddressOfData != 0; ++i) {
      if (IMAGE_SNAP_BY_ORDINAL32(names[i].u1.Ordinal)) continue;
      auto by_name = At<const IMAGE_IMPORT_BY_NAME>(module, names[i].u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0)
        return reinterpret_cast<void**>(&slots[i].u1.Function);
    }
    return nullptr;
  }
  HMODULE target = GetModuleHandleA(dll);
  void* bound = target ? reinterpret_cast<void*>(GetProcAddress(target, function)) : nullptr;
  for (int i = 0; bound && slots[i].u1.Function != 0; ++i) {
    if (reinterpret_cast<void*>(slots[i].u1.Function) == bound)
      return reinterpret_cast<void**>(&slots[i].u1.Function);
  }
  return nullptr;
}

}  // namespace

void** FindImportSlot(HMODULE module, const char* dll, const char* function) {
  if (module == nullptr) return nullptr;
  const IMAGE_DATA_DIRECTORY* dir = ImportDirectory(module);
  if (dir == nullptr) return nullptr;
  for (auto d = At<const IMAGE_IMPORT_DESCRIPTOR>(module, dir->VirtualAddress); d->Name != 0; ++d) {
    if (_stricmp(At<const char>(module, d->Name), dll) != 0) continue;
    if (void** slot = SlotIn(module, d, dll, function)) return slot;
  }
  return nullptr;
}

bool ImportPatch::Apply(HMODULE module, const char* dll, const char* function, void* replacement) {
  Restore();
  void** slot = FindImportSlot(module, dll, function);
  if (slot == nullptr) return false;
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) return false;
  original_ = *slot;
  *slot = replacement;
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof(void*), old, &ignored);
  slot_ = slot;
  return true;
}

void ImportPatch::Restore() {
  if (slot_ == nullptr) return;
  DWORD old = 0;
  if (VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &old)) {
    *slot_ = original_;
    DWORD ignored = 0;
    VirtualProtect(slot_, sizeof(void*), old, &ignored);
  }
  slot_ = nullptr;
  original_ = nullptr;
}

}  // namespace lmhost
