#include "cache/string_integer_hash.h"

namespace {

TPathKey WithChain(TKeyRef key) {
  TPathKey result;
  result.Key = key;
  result.Chain = TStringIntegerHash::HashOf(key);
  return result;
}

void CopyBytes(Byte* to, const Byte* from, UInt32 length) {
  for (UInt32 i = 0; i < length; ++i) to[i] = from[i];
}

}  // namespace

TStringIntegerHash::TStringIntegerHash() {
  for (UInt32 i = 0; i < kHeads; ++i) Buckets[i] = 0;
}

TStringIntegerHash::~TStringIntegerHash() { Clear(); }

UInt32 TStringIntegerHash::HashOf(TKeyRef key) { return ChainOfKey(key); }

Int32 TStringIntegerHash::Add(TPathKey key, Int32 value) {
  if (ItemOf(key) != 0) return 0;
  // The item joins its chain only once it is complete, so a failed allocation leaves the
  // table as it was.
  TStringIntegerItem* item =
      static_cast<TStringIntegerItem*>(MemAlloc(sizeof(TStringIntegerItem) + key.Key.Length));
  item->Key = key.Key.Length;
  item->Value = value;
  item->Next = Buckets[key.Chain];
  CopyBytes(reinterpret_cast<Byte*>(item + 1), key.Key.Text, key.Key.Length);
  Buckets[key.Chain] = item;
  return value;
}

Int32 TStringIntegerHash::Add(TKeyRef key, Int32 value) { return Add(WithChain(key), value); }

bool TStringIntegerHash::Find(TKeyRef key, Int32& value) const {
  return Find(WithChain(key), value);
}

bool TStringIntegerHash::Contains(TKeyRef key) const { return Contains(WithChain(key)); }

void TStringIntegerHash::Clear() {
  for (UInt32 i = 0; i < kHeads; ++i) {
    TStringIntegerItem* item = Buckets[i];
    while (item != 0) {
      TStringIntegerItem* next = item->Next;
      MemFree(item);
      item = next;
    }
    Buckets[i] = 0;
  }
}
