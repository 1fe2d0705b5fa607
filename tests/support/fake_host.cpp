#include "tests/support/fake_host.h"

#include <atomic>
#include <fstream>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "tests/support/host_error.h"

FakeEntry g_lookup_entry;
FakeEntry g_query_entry;
FakeEntry g_other_lookup_entry;

namespace {
Int32 Answer(FakeEntry& entry, const char* path) {
  ++entry.calls;
  entry.last_path = path;
  if (entry.raise != 0) RaiseHostError(entry.raise);
  return entry.answer;
}
}  // namespace

Int32 LM_STDCALL FakeLookup(const char* path) { return Answer(g_lookup_entry, path); }
Int32 LM_STDCALL FakeQuery(const char* path) { return Answer(g_query_entry, path); }
Int32 LM_STDCALL OtherFakeLookup(const char* path) { return Answer(g_other_lookup_entry, path); }

TCppCallbacks MakeFakeRecord() {
  TCppCallbacks record;
  for (UInt32 i = 0; i < kCallbackEntries; ++i)
    record.Entries[i] = reinterpret_cast<TCallbackEntry>(static_cast<NativeUInt>(0x1000 + i));
  record.Entries[kLookupEntry] = reinterpret_cast<TCallbackEntry>(&FakeLookup);
  record.Entries[kQueryEntry] = reinterpret_cast<TCallbackEntry>(&FakeQuery);
  return record;
}

void ResetFakeEntries() {
  g_lookup_entry = FakeEntry{};
  g_query_entry = FakeEntry{};
  g_other_lookup_entry = FakeEntry{};
}

TempTree::TempTree() {
  // The process id keeps test programs that run at the same time out of each other's folders.
  static std::atomic<int> counter{0};
  root_ = std::filesystem::temp_directory_path() /
          ("lorrimond-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::filesystem::create_directories(root_);
}

TempTree::~TempTree() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string TempTree::File(const std::string& name, const std::string& content) const {
  std::filesystem::path p = root_ / name;
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string TempTree::Dir(const std::string& name) const {
  std::filesystem::path p = root_ / name;
  std::filesystem::create_directories(p);
  return p.string();
}

std::string TempTree::Missing(const std::string& name) const { return (root_ / name).string(); }
