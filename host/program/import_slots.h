// Repointing one import slot (an entry of the import address table) of a loaded module, so
// that the host can watch what a module asks of the OS from outside it, without any code in
// the module for that. A slot is found by the imported DLL's name (case-insensitive) and the
// function's name.
#pragma once
#include <windows.h>

namespace lmhost {

// The slot of `module` that holds its import of `function` from `dll`, or null when the
// module has no such import.
void** FindImportSlot(HMODULE module, const char* dll, const char* function);

// Points a slot at a replacement for its lifetime and puts the original back afterwards.
class ImportPatch {
public:
  ImportPatch() = default;
  // False (and nothing changed) when the module has no such import.
  bool Apply(HMODULE module, const char* dll, const char* function, void* replacement);
  void Restore();
  ~ImportPatch() { Restore(); }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  void* original() const { return original_; }

private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace lmhost
