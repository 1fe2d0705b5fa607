// Watching a module's calls of MessageBoxA and GetFileAttributesA through its import slots.
// Message boxes are recorded and never shown (a test must not depend on a window); attribute
// queries are counted and answered by the OS as before. One watch of each kind may be
// active at a time, since the replacement functions are plain functions with shared logs.
// A watch must go before the module it watches is unloaded.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/program/import_slots.h"

namespace lmhost {

struct MessageBoxCall {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};

class MessageBoxWatch {
public:
  // False when the module imports no MessageBoxA from user32.dll.
  bool Attach(HMODULE module);
  ~MessageBoxWatch();
  const std::vector<MessageBoxCall>& calls() const;

private:
  ImportPatch patch_;
};

class FileAttributeWatch {
public:
  // False when the module imports no GetFileAttributesA from kernel32.dll.
  bool Attach(HMODULE module);
  ~FileAttributeWatch();
  int64_t queries() const;
  const std::vector<std::string>& paths() const;

private:
  ImportPatch patch_;
};

}  // namespace lmhost
