// The hash table as tests, benchmarks and fuzzers see it: the product's operations, plus the
// ones only they need (a plain Add, look-ups by a key without its chain, look-ups that report
// their walk, the chain heads). The product's own header keeps only what the wrappers and the
// cache use; this view is its friend.
#pragma once
#include "cache/string_integer_hash.h"

struct TableView {
  static UInt32 HashOf(TKeyRef key) { return ChainOfKey(key); }

  static TPathKey WithChain(TKeyRef key) {
    const TPathKey result = {key, HashOf(key)};
    return result;
  }

  // Inserts the pair unless the key is present: returns value after an insertion and 0 when
  // the key was present. An allocation failure passes to the caller with the table unchanged;
  // a key longer than kLongestStoredKey is refused with the same error.
  static Int32 Add(TStringIntegerHash& table, const TPathKey& key, Int32 value) {
    TChainWalk walk;
    if (Walked(table, key, walk) != 0) return 0;
    return table.AddMissed(key, value, walk);
  }
  static Int32 Add(TStringIntegerHash& table, TKeyRef key, Int32 value) {
    return Add(table, WithChain(key), value);
  }

  // True and the stored value when present; false and 0 when not.
  static bool Find(const TStringIntegerHash& table, const TPathKey& key, Int32& value) {
    return table.Find(key, value);
  }
  static bool Find(const TStringIntegerHash& table, TKeyRef key, Int32& value) {
    return table.Find(WithChain(key), value);
  }
  static bool Contains(const TStringIntegerHash& table, const TPathKey& key) {
    return table.Contains(key);
  }
  static bool Contains(const TStringIntegerHash& table, TKeyRef key) {
    return table.Contains(WithChain(key));
  }

  // Look-ups that, when they miss, tell what they saw of the chain (for InsertMissed).
  static bool Find(const TStringIntegerHash& table, const TPathKey& key, Int32& value,
                   TChainWalk& walk) {
    const TStringIntegerItem* item = Walked(table, key, walk);
    value = item != 0 ? item->Value : 0;
    return item != 0;
  }
  static bool Contains(const TStringIntegerHash& table, const TPathKey& key, TChainWalk& walk) {
    return Walked(table, key, walk) != 0;
  }

  // The chain heads, kHeads of them.
  typedef TStringIntegerItem* const THeads[TStringIntegerHash::kHeads];
  static const THeads& Heads(const TStringIntegerHash& table) { return table.Buckets; }

private:
  static const TStringIntegerItem* Walked(const TStringIntegerHash& table, const TPathKey& key,
                                          TChainWalk& walk) {
    const TStringIntegerItem* item = table.ItemOf(key);
    if (item == 0) walk = table.MissedWalk(key.Chain);
    return item;
  }
};
