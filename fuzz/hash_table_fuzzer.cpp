// Differential fuzzer of TStringIntegerHash: random runs of Add, Find, Contains and Clear,
// each checked against a plain ordered map, on keys that collide on purpose. The table is
// driven through both of its key forms (a measured key, and a path key whose chain was
// computed while the path was measured), which must agree. Every few steps, and at the end,
// the table's own structure is checked: each item in chain HashOf of its key, newest first,
// head 4096 empty, and exactly the model's pairs present. An allocation failure injected
// into Add must leave the table as it was, and the table must give back every block. Every
// path placed for the table is also measured by each key pass on its own (the SSE2 pass and
// the word pass), which must give the plain definition's length and chain, and compared with
// a copy of its key by each key comparison (SSE2 and words), which must agree with plain
// byte-by-byte equality.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cache/string_integer_hash.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/key_pool.h"
#include "platform/runtime_errors.h"
#include "tests/support/host_error.h"
#include "tests/support/test_memory.h"

namespace {

[[noreturn]] void Diverged(const char* what, const std::string& key) {
  std::fprintf(stderr, "divergence: %s (key of %zu bytes)\n", what, key.size());
  std::abort();
}

void Check(bool ok, const char* what, const std::string& key = std::string()) {
  if (!ok) Diverged(what, key);
}

TKeyRef RefOf(const std::string& key) {
  return TKeyRef{reinterpret_cast<const Byte*>(key.data()), static_cast<UInt32>(key.size())};
}

// The chain function written out plainly: length plus byte sum up to the first zero byte,
// low 12 bits.
UInt32 ModelHash(const std::string& key) {
  uint32_t sum = static_cast<uint32_t>(key.size());
  for (unsigned char c : key) {
    if (c == 0) break;
    sum += c;
  }
  return sum & 4095u;
}

// Both key passes against the definition, on the path as it is placed.
void CheckKeyPasses(const PlacedPath& path, const std::string& key) {
  const TPathKey words = PathKeyOfWords(path.c_str());
  Check(words.Key.Length == key.size() && words.Chain == ModelHash(key), "word pass", key);
  Check(words.Key.Text == reinterpret_cast<const Byte*>(path.c_str()), "word pass text", key);
#if defined(LM_KEY_PASS_SSE2)
  if (ProcessorHasSse2()) {
    const TPathKey sse2 = PathKeyOfSse2(path.c_str());
    Check(sse2.Key.Length == key.size() && sse2.Chain == ModelHash(key), "SSE2 pass", key);
    Check(sse2.Key.Text == words.Key.Text, "SSE2 pass text", key);
  }
#endif
  const TPathKey chosen = PathKeyOf(path.c_str());
  Check(chosen.Key.Length == key.size() && chosen.Chain == ModelHash(key), "key pass", key);
}

// Each key comparison against byte-at-a-time equality, on the path as it is placed and a
// copy of its key: equal, and with one byte (chosen by the input) changed in the copy.
void CheckKeyComparisons(const PlacedPath& path, const std::string& key, FuzzInput& in) {
  std::string copy = key;
  const Byte* placed = reinterpret_cast<const Byte*>(path.c_str());
  const UInt32 length = static_cast<UInt32>(key.size());
  for (int changed = 0; changed < 2; ++changed) {
    if (changed == 1) {
      if (key.empty()) return;
      copy[in.Below(key.size())] ^= static_cast<char>(1 + in.Byte() % 255);
    }
    const Byte* stored = reinterpret_cast<const Byte*>(copy.data());
    const bool equal = copy == key;
    Check(KeysEqual(placed, stored, length) == equal, "word comparison", key);
#if defined(LM_KEY_PASS_SSE2)
    if (ProcessorHasSse2() && length >= kSse2KeyBytes)
      Check(Sse2KeysEqual(placed, stored, length) == equal, "SSE2 comparison", key);
#endif
  }
}

struct ModelItem {
  Int32 value;
  uint64_t added;  // insertion order, to check newest first within a chain
};

class Run {
public:
  explicit Run(FuzzInput& in) : in_(in) {}

  void Step() {
    const uint8_t op = in_.Byte();
    const std::string key = KeyPool::Get().Pick(in_, recent_, /*allow_zero=*/true);
    // Keys with a zero byte can only be given measured: a path ends at its zero.
    const bool as_path = (op & 0x80) != 0 && key.find('\0') == std::string::npos;
    Check(TStringIntegerHash::HashOf(RefOf(key)) == ModelHash(key), "HashOf", key);
    switch (op % 16) {
      case 0: case 1: case 2: case 3: case 4: Add(key, Value(), as_path); break;
      case 5: FailingAdd(key, as_path); break;
      case 6: case 7: case 8: case 9: case 10: Find(key, as_path); break;
      case 11: case 12: case 13: Contains(key, as_path); break;
      case 14: if (in_.Byte() % 4 == 0) Clear(); else Find(key, as_path); break;
      default: CheckStructure(); break;
    }
    if (++steps_ % 32 == 0) CheckStructure();
  }

  void Finish() { CheckStructure(); }

  TStringIntegerHash& table() { return table_; }

private:
  Int32 Value() {
    static const Int32 kEdges[] = {0, 1, -1, INT32_MIN, INT32_MAX};
    const uint8_t pick = in_.Byte();
    if (pick % 3 == 0) return kEdges[pick % 5];
    return static_cast<Int32>(in_.Word());
  }

  Int32 TableAdd(const std::string& key, Int32 value, bool as_path) {
    if (!as_path) return table_.Add(RefOf(key), value);
    const PlacedPath path(key, in_);
    CheckKeyPasses(path, key);
    CheckKeyComparisons(path, key, in_);
    return table_.Add(PathKeyOf(path.c_str()), value);
  }

  void Add(const std::string& key, Int32 value, bool as_path) {
    const bool present = model_.count(key) != 0;
    const Int32 result = TableAdd(key, value, as_path);
    Check(result == (present ? 0 : value), "Add result", key);
    if (!present) model_[key] = ModelItem{value, next_order_++};
  }

  // The next allocation fails: a new key raises out of Add and leaves the table unchanged;
  // a present key needs no allocation and is refused as usual.
  void FailingAdd(const std::string& key, bool as_path) {
    const bool present = model_.count(key) != 0;
    const int64_t live = test_memory::LiveBlocks();
    test_memory::FailNth(1);
    Int32 result = 12345;
    const uint32_t error = ErrorRaisedBy([&] { result = TableAdd(key, 7, as_path); });
    test_memory::FailNth(0);
    if (present) {
      Check(error == 0 && result == 0, "Add of a present key under allocation failure", key);
    } else {
      Check(error == kRuntimeOutOfMemory, "allocation failure did not reach the caller", key);
      Check(test_memory::LiveBlocks() == live, "failed Add kept a block", key);
      Int32 value = 1;
      Check(!table_.Find(RefOf(key), value) && value == 0, "failed Add stored its key", key);
    }
  }

  void Find(const std::string& key, bool as_path) {
    Int32 value = static_cast<Int32>(0x5A5A5A5A);
    const PlacedPath path(key, in_);
    if (as_path) CheckKeyPasses(path, key);
    const bool found = as_path ? table_.Find(PathKeyOf(path.c_str()), value)
                               : table_.Find(RefOf(key), value);
    auto it = model_.find(key);
    Check(found == (it != model_.end()), "Find hit or miss", key);
    Check(value == (found ? it->second.value : 0), "Find value", key);
  }

  void Contains(const std::string& key, bool as_path) {
    const PlacedPath path(key, in_);
    if (as_path) CheckKeyPasses(path, key);
    const bool found = as_path ? table_.Contains(PathKeyOf(path.c_str()))
                               : table_.Contains(RefOf(key));
    Check(found == (model_.count(key) != 0), "Contains", key);
  }

  void Clear() {
    table_.Clear();
    model_.clear();
  }

  void CheckStructure() {
    Check(table_.Buckets[4096] == nullptr, "head 4096 holds an item");
    size_t items = 0;
    for (UInt32 chain = 0; chain < TStringIntegerHash::kHeads; ++chain) {
      uint64_t newer = UINT64_MAX;
      for (const TStringIntegerItem* item = table_.Buckets[chain]; item; item = item->Next) {
        const std::string key(reinterpret_cast<const char*>(item->KeyText()), item->Key);
        Check(ModelHash(key) == chain, "item outside its chain", key);
        auto it = model_.find(key);
        Check(it != model_.end(), "item not in the model (or a duplicate)", key);
        Check(item->Value == it->second.value, "item value", key);
        Check(it->second.added < newer, "chain not newest first", key);
        newer = it->second.added;
        ++items;
      }
    }
    Check(items == model_.size(), "item count differs from the model");
  }

  FuzzInput& in_;
  TStringIntegerHash table_;
  std::map<std::string, ModelItem> model_;
  std::vector<std::string> recent_;
  uint64_t next_order_ = 0;
  uint64_t steps_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t live_before = test_memory::LiveBlocks();
  {
    FuzzInput in(data, size);
    Run* run = new Run(in);
    while (!in.Empty()) run->Step();
    run->Finish();
    delete run;
  }
  Check(test_memory::LiveBlocks() == live_before, "blocks left after the table was freed");
  return 0;
}
