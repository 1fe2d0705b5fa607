// A host callback record for tests: entries 0 and 6 are small functions of the entry's
// shape that count their calls, remember the last path address, and answer with a chosen
// value or raise a chosen error. The other entries are distinct markers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "abi/callbacks.h"

struct FakeEntry {
  int calls = 0;
  Int32 answer = 0;
  uint32_t raise = 0;  // a non-zero code makes the entry raise it
  const char* last_path = nullptr;
};

extern FakeEntry g_lookup_entry;
extern FakeEntry g_query_entry;
extern FakeEntry g_other_lookup_entry;  // a second function for entry 0

Int32 LM_STDCALL FakeLookup(const char* path);
Int32 LM_STDCALL FakeQuery(const char* path);
Int32 LM_STDCALL OtherFakeLookup(const char* path);

// A record with FakeLookup in entry 0, FakeQuery in entry 6, markers elsewhere.
TCppCallbacks MakeFakeRecord();
void ResetFakeEntries();

// A fresh folder with a file and a subfolder in it, removed again at the end.
class TempTree {
public:
  TempTree();
  ~TempTree();
  std::string File(const std::string& name, const std::string& content = "x") const;
  std::string Dir(const std::string& name) const;
  std::string Missing(const std::string& name) const;
  const std::filesystem::path& root() const { return root_; }

private:
  std::filesystem::path root_;
};
