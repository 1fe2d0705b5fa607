// Differential fuzzer of the caching wrappers: random runs of HookedLookup, HookedQuery,
// cache clears and changes to the host's record, checked call by call against a plain model
// of the wrappers' rules. The host's entries and the file-attribute seam are fakes that
// answer what the input says for this call and record what they were asked, so each call
// is compared on its result, the error it let through, the OS queries and host calls it
// made (which function, with which path address), and what the two tables hold afterwards.
// The host may rewrite the path in place before it answers (as a host may): what is
// remembered must still be the caller's bytes as they were before the host was asked. A miss
// whose chain is already kLongestRememberedChain items long is not remembered; the model
// counts its own keys per chain to know when.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/table_view.h"
#include "cache/compile_cache.h"
#include "hook/call_guard.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/key_pool.h"
#include "hook/wrappers.h"
#include "seams/seams.h"
#include "abi/runtime_errors.h"
#include "tests/support/host_error.h"
#include "seams/native_control.h"

namespace {

[[noreturn]] void Diverged(const char* what) {
  std::fprintf(stderr, "divergence: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Diverged(what);
}

// What the fakes answer on this call, and what they saw.
struct FakeWorld {
  UInt32 attributes = kInvalidFileAttributes;
  Int32 answer = 0;
  uint32_t raise = 0;
  int os_queries = 0;
  const char* os_path = nullptr;
  int host_calls = 0;
  int host_function = -1;  // which fake function was called
  const char* host_path = nullptr;
  uint8_t rewrite = 0;  // how the host rewrites the path before it answers or raises
};
FakeWorld g_world;

// Rewrites the caller's bytes in place, keeping the length: upper-cases them, swaps the first
// and the last, or moves one byte up and another down by one (the byte sum kept).
void RewriteInPlace(const char* path, uint8_t how) {
  if (path == nullptr || how % 4 == 0) return;
  char* p = const_cast<char*>(path);
  const size_t n = std::strlen(p);
  if (n < 2) return;
  switch (how % 4) {
    case 1:
      for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<char>(p[i] - 32);
      }
      break;
    case 2: std::swap(p[0], p[n - 1]); break;
    default: {
      const unsigned char a = static_cast<unsigned char>(p[0]);
      const unsigned char b = static_cast<unsigned char>(p[n - 1]);
      if (a < 255 && b > 1) {
        p[0] = static_cast<char>(a + 1);
        p[n - 1] = static_cast<char>(b - 1);
      }
      break;
    }
  }
}

Int32 HostAnswer(int function, const char* path) {
  ++g_world.host_calls;
  g_world.host_function = function;
  g_world.host_path = path;
  RewriteInPlace(path, g_world.rewrite);
  if (g_world.raise != 0) RaiseHostError(g_world.raise);
  return g_world.answer;
}

UInt32 ModelHash(const std::string& key) {
  uint32_t sum = static_cast<uint32_t>(key.size());
  for (unsigned char c : key) sum += c;
  return sum & 4095u;
}

// Two functions for each of the two entries, so that the host can swap them mid-run.
Int32 LM_STDCALL LookupA(const char* p) { return HostAnswer(0, p); }
Int32 LM_STDCALL LookupB(const char* p) { return HostAnswer(1, p); }
Int32 LM_STDCALL QueryA(const char* p) { return HostAnswer(2, p); }
Int32 LM_STDCALL QueryB(const char* p) { return HostAnswer(3, p); }
const TPathCallback kLookups[] = {&LookupA, &LookupB};
const TPathCallback kQueries[] = {&QueryA, &QueryB};

const UInt32 kAttributeChoices[] = {
    kInvalidFileAttributes, 0x10, 0x80, 0x20, 0x01, 0x11, 0x410, 0x400, 0x2000, 0xFFFFFFFEu, 0x16};

struct Expected {
  bool asks_os = false;
  bool asks_host = false;
  int host_function = -1;
  Int32 result = 0;
  uint32_t error = 0;
  bool remembered = false;
};

class Run {
public:
  explicit Run(FuzzInput& in) : in_(in) {
    for (UInt32 i = 0; i < kCallbackEntries; ++i)
      record_.Entries[i] = reinterpret_cast<TCallbackEntry>(static_cast<uintptr_t>(0x2000 + i));
    SetEntry(kLookupEntry, &LookupA);
    SetEntry(kQueryEntry, &QueryA);
    PluginState.HostCallbacks = &record_;
    ChooseKeyPass();
    PluginState.CompileCache = TCompileCache::Create();
    ArmCacheGuard();
  }
  ~Run() {
    DisarmCacheGuard();
    delete PluginState.CompileCache;
    PluginState.CompileCache = nullptr;
    PluginState.HostCallbacks = nullptr;
  }

  void Step() {
    const uint8_t op = in_.Byte();
    switch (op % 16) {
      case 0: case 1: case 2: case 3: case 4: case 5: Call(/*lookup=*/true); break;
      case 6: case 7: case 8: case 9: case 10: case 11: Call(/*lookup=*/false); break;
      case 12: SwapHostEntry(); break;
      case 13: if (in_.Byte() % 4 == 0) Clear(); else Call(true); break;
      default: CompareTables(); break;
    }
    if (++steps_ % 32 == 0) CompareTables();
  }

  void Finish() { CompareTables(); }

private:
  void SetEntry(UInt32 entry, TPathCallback f) {
    record_.Entries[entry] = reinterpret_cast<TCallbackEntry>(f);
    if (entry == kLookupEntry) lookup_function_ = f == &LookupA ? 0 : 1;
    if (entry == kQueryEntry) query_function_ = f == &QueryA ? 2 : 3;
  }

  void SwapHostEntry() {
    if (in_.Byte() % 2 == 0) SetEntry(kLookupEntry, kLookups[in_.Below(2)]);
    else SetEntry(kQueryEntry, kQueries[in_.Below(2)]);
  }

  void Clear() {
    PluginState.CompileCache->Clear();
    failed_.clear();
    queried_.clear();
  }

  // Sets up what the fakes answer on this call.
  void PrepareWorld(bool& fail_allocation) {
    g_world = FakeWorld{};
    g_world.attributes = kAttributeChoices[in_.Below(sizeof kAttributeChoices / sizeof(UInt32))];
    const uint8_t answer = in_.Byte();
    static const Int32 kAnswers[] = {-1, 0, 1, 5, INT32_MIN, INT32_MAX, -2};
    g_world.answer = answer % 2 == 0 ? kAnswers[answer % 7] : static_cast<Int32>(in_.Word());
    const uint8_t trouble = in_.Byte();
    g_world.raise = trouble % 16 == 1 ? kHostOperationError : 0;
    fail_allocation = trouble % 16 == 2;
    g_world.rewrite = in_.Byte();
  }

  // Whether a miss of this key would still be remembered: its chain holds fewer items than
  // the bound.
  template <class Keys>
  static bool Remembers(const Keys& keys, const std::string& key) {
    const UInt32 chain = ModelHash(key);
    UInt32 items = 0;
    for (const auto& k : keys) items += ModelHash(KeyOf(k)) == chain;
    return items < kLongestRememberedChain;
  }
  static const std::string& KeyOf(const std::string& k) { return k; }
  static const std::string& KeyOf(const std::pair<const std::string, Int32>& k) { return k.first; }

  // The wrappers' rules, written out for the model's tables.
  // A lookup that asks the host keeps a short key's bytes on the stack and makes a long key's
  // item before it asks, so only there does an allocation fail before the host is asked.
  Expected ModelLookup(const std::string& key, bool fail_allocation) const {
    Expected e;
    e.result = -1;
    if (failed_.count(key)) return e;
    e.asks_os = true;
    const bool remember = Remembers(failed_, key);
    const UInt32 a = g_world.attributes;
    if (a != kInvalidFileAttributes && (a & 0x10u) == 0) {
      if (remember && key.size() >= kLookupStackKeyBytes && fail_allocation) {
        e.error = kRuntimeOutOfMemory;
        return e;
      }
      e.asks_host = true;
      e.host_function = lookup_function_;
      if (g_world.raise) { e.error = g_world.raise; return e; }
      e.result = g_world.answer;
      if (key.size() >= kLookupStackKeyBytes) fail_allocation = false;  // already made
    }
    if (e.result == -1 && remember) {
      if (fail_allocation) e.error = kRuntimeOutOfMemory;
      else e.remembered = true;
    }
    return e;
  }

  // A query makes its item before it asks the host.
  Expected ModelQuery(const std::string& key, bool fail_allocation) const {
    Expected e;
    auto it = queried_.find(key);
    if (it != queried_.end()) { e.result = it->second; return e; }
    const bool remember = Remembers(queried_, key);
    if (remember && fail_allocation) { e.error = kRuntimeOutOfMemory; return e; }
    e.asks_host = true;
    e.host_function = query_function_;
    if (g_world.raise) { e.error = g_world.raise; return e; }
    e.result = g_world.answer;
    e.remembered = remember;
    return e;
  }

  void Call(bool lookup) {
    const bool null_address = in_.Byte() % 32 == 0;
    const std::string key = null_address ? std::string()
                                         : KeyPool::Get().Pick(in_, recent_, /*allow_zero=*/false);
    bool fail_allocation = false;
    PrepareWorld(fail_allocation);
    const Expected e = lookup ? ModelLookup(key, fail_allocation) : ModelQuery(key, fail_allocation);

    // A fresh copy each call, so that handing on the caller's own address can be seen.
    const PlacedPath placed(key, in_);
    const char* path = null_address ? nullptr : placed.c_str();
    if (fail_allocation) native_seams::FailNth(1);
    Int32 result = 0x5A5A5A5A;
    const uint32_t error =
        ErrorRaisedBy([&] { result = lookup ? HookedLookup(path) : HookedQuery(path); });
    native_seams::FailNth(0);

    Check(error == e.error, "the error let through");
    if (error == 0) Check(result == e.result, "result");
    Check(g_world.os_queries == (e.asks_os ? 1 : 0), "attribute queries");
    if (e.asks_os) Check(g_world.os_path == path, "attribute query got another address");
    Check(g_world.host_calls == (e.asks_host ? 1 : 0), "host calls");
    if (e.asks_host) {
      Check(g_world.host_function == e.host_function, "called another host function");
      Check(g_world.host_path == path, "host got another address");
    }
    if (e.error != 0) return;  // nothing is remembered for a failed call
    if (lookup && e.remembered) failed_.insert(key);
    if (!lookup && e.remembered) queried_.emplace(key, e.result);
  }

  void CompareTables() const {
    CompareTable(*PluginState.CompileCache->FailedLookups, "FailedLookups", [&](const std::string& k, Int32 v) {
      return failed_.count(k) != 0 && v == 1;
    }, failed_.size());
    CompareTable(*PluginState.CompileCache->QueryResults, "QueryResults", [&](const std::string& k, Int32 v) {
      auto it = queried_.find(k);
      return it != queried_.end() && it->second == v;
    }, queried_.size());
  }

  template <class Present>
  static void CompareTable(const TStringIntegerHash& table, const char* name, Present present,
                           size_t expected_items) {
    size_t items = 0;
    for (UInt32 chain = 0; chain < TStringIntegerHash::kHeads; ++chain) {
      for (const TStringIntegerItem* item = TableView::Heads(table)[chain]; item;
           item = item->Next) {
        const std::string key(reinterpret_cast<const char*>(item->KeyText()), item->Key);
        if (!present(key, item->Value)) Diverged(name);
        ++items;
      }
    }
    if (items != expected_items) Diverged(name);
  }

  FuzzInput& in_;
  TCppCallbacks record_;
  int lookup_function_ = 0;
  int query_function_ = 2;
  std::set<std::string> failed_;
  std::map<std::string, Int32> queried_;
  std::vector<std::string> recent_;
  uint64_t steps_ = 0;
};

}  // namespace

// The file-attribute answer of this program: the input's answer for the current call.
UInt32 WorldAttributesOf(const char* path) {
  ++g_world.os_queries;
  g_world.os_path = path;
  return g_world.attributes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  native_seams::AnswerFileAttributesWith(&WorldAttributesOf);
  const int64_t live_before = native_seams::LiveBlocks();
  {
    FuzzInput in(data, size);
    Run run(in);
    while (!in.Empty()) run.Step();
    run.Finish();
  }
  Check(native_seams::LiveBlocks() == live_before, "blocks left after the cache was freed");
  return 0;
}
