// TStringIntegerHash: a chained hash table from 8-bit string keys to signed 32-bit values.
//
// Invariants:
//  - 4097 chain heads live inside the object; HashOf yields 0..4095, so head 4096 stays empty.
//  - every item stands in the chain HashOf(its key); within a chain, newest first;
//  - no two items have equal keys: the first value stored for a key stays until Clear;
//  - the table owns its items, and each item owns its copy of the key bytes, stored right
//    behind the item in the same block (one allocation per item, none per lookup).
// The table never grows, rehashes or removes single items; it is emptied only as a whole.
#pragma once
#include "cache/key.h"
#include "platform/object.h"

struct TStringIntegerItem {
  UInt32 Key;                 // the key's length in bytes; its bytes follow the item
  Int32 Value;
  TStringIntegerItem* Next;   // next item of the same chain, or null

  const Byte* KeyText() const { return reinterpret_cast<const Byte*>(this + 1); }
};

class TStringIntegerHash : public TObject {
public:
  static const UInt32 kHeads = kHashChains + 1;

  TStringIntegerItem* Buckets[kHeads];

  TStringIntegerHash();
  ~TStringIntegerHash() override;

  static UInt32 HashOf(TKeyRef key);

  // Inserts the pair unless the key is present: returns value after an insertion and 0 when
  // the key was present. An allocation failure passes to the caller with the table unchanged.
  Int32 Add(TKeyRef key, Int32 value);
  // True and the stored value when present; false and 0 when not.
  bool Find(TKeyRef key, Int32& value) const;
  bool Contains(TKeyRef key) const;
  // Frees every item and empties all 4097 heads.
  virtual void Clear();

  // The same operations for a key whose chain the caller already has (PathKeyOf computes it
  // in the pass that measures the path), so that a lookup reads the path's bytes once.
  Int32 Add(TPathKey key, Int32 value);
  bool Find(const TPathKey& key, Int32& value) const;
  bool Contains(const TPathKey& key) const;

private:
  // The chain walk: a length test before any byte is compared, with the comparison for the
  // key's length chosen once.
  template <bool (*Equal)(const Byte*, const Byte*, UInt32)>
  LM_HIT static const TStringIntegerItem* Walk(const TStringIntegerItem* item, TKeyRef key) {
    for (; item != 0; item = item->Next) {
      if (item->Key == key.Length && Equal(item->KeyText(), key.Text, key.Length)) break;
    }
    return item;
  }

  LM_HIT const TStringIntegerItem* ItemOf(const TPathKey& key) const {
    const TStringIntegerItem* head = Buckets[key.Chain];
    if (key.Key.Length >= 2 * kWordBytes) return Walk<LongKeysEqual>(head, key.Key);
    if (key.Key.Length >= kWordBytes) return Walk<MidKeysEqual>(head, key.Key);
    return Walk<ShortKeysEqual>(head, key.Key);
  }
};

// The look-ups of a remembered answer are inline, so that a wrapper's hit is one function:
// the key pass, then the chain walk.
LM_HIT bool TStringIntegerHash::Find(const TPathKey& key, Int32& value) const {
  const TStringIntegerItem* item = ItemOf(key);
  value = item != 0 ? item->Value : 0;
  return item != 0;
}

LM_HIT bool TStringIntegerHash::Contains(const TPathKey& key) const { return ItemOf(key) != 0; }
