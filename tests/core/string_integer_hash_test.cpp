// The hash table's contract: the chain function, first value stays, hits and misses, key
// equality, Clear and reuse, the spare head, and allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache/compile_cache.h"
#include "platform/runtime_errors.h"
#include "tests/support/host_error.h"
#include "tests/support/test_memory.h"

namespace {

TKeyRef Key(const std::string& s) {
  return TKeyRef{reinterpret_cast<const Byte*>(s.data()), static_cast<UInt32>(s.size())};
}

struct HashCase {
  std::string key;
  UInt32 chain;
};

TEST(StringIntegerHash, HashOfIsLengthPlusByteSumModulo4096) {
  const std::vector<HashCase> cases = {
      {"abc", 297}, {"ABC", 201}, {"", 0}, {"ab", 197}, {"ba", 197},
      {std::string(40, 'z'), 824}, {std::string(4096, '\xff'), (4096u + 4096u * 255u) & 4095u},
      {"\x80\xfe", (2u + 0x80 + 0xfe) & 4095u},
  };
  for (const HashCase& c : cases) {
    EXPECT_EQ(TStringIntegerHash::HashOf(Key(c.key)), c.chain) << c.key.size();
    std::string zero_terminated = c.key;
    EXPECT_EQ(PathKeyOf(zero_terminated.c_str()).Chain, c.chain);
    EXPECT_EQ(PathKeyOf(zero_terminated.c_str()).Key.Length, c.key.size());
  }
  EXPECT_EQ(PathKeyOf(nullptr).Key.Length, 0u);
  EXPECT_EQ(PathKeyOf(nullptr).Chain, 0u);
}

class StringIntegerHashTest : public ::testing::Test {
protected:
  void SetUp() override {
    live_before = test_memory::LiveBlocks();
    table = new TStringIntegerHash;
  }
  void TearDown() override {
    delete table;
    EXPECT_EQ(test_memory::LiveBlocks(), live_before) << "blocks leaked";
  }
  Int32 FindValue(const std::string& key, bool expect_found) {
    Int32 value = 12345;
    EXPECT_EQ(table->Find(Key(key), value), expect_found) << key;
    return value;
  }
  int64_t live_before = 0;
  TStringIntegerHash* table = nullptr;
};

TEST_F(StringIntegerHashTest, FirstValueStaysAndStoredZeroIsAHit) {
  EXPECT_EQ(table->Add(Key("a.h"), 5), 5);
  EXPECT_EQ(table->Add(Key("a.h"), 7), 0);
  EXPECT_EQ(FindValue("a.h", true), 5);

  EXPECT_EQ(table->Add(Key("zero.h"), 0), 0);
  EXPECT_EQ(FindValue("zero.h", true), 0);
  EXPECT_TRUE(table->Contains(Key("zero.h")));

  EXPECT_EQ(table->Add(Key("neg.h"), -1), -1);
  EXPECT_EQ(FindValue("neg.h", true), -1);

  EXPECT_EQ(FindValue("absent.h", false), 0) << "a miss sets the out-value to 0";
  EXPECT_FALSE(table->Contains(Key("absent.h")));
}

TEST_F(StringIntegerHashTest, KeysAreOrdinalAndCaseSensitive) {
  // Same chain (same length, same bytes in another order) and near-equal spellings: all
  // distinct keys, each found with its own value.
  const std::vector<std::string> keys = {
      "ab", "ba", "C:\\Inc\\a.h", "c:\\inc\\a.h", "C:/Inc/a.h", "C:\\Inc\\a.h\\",
      "C:\\Inc\\a.hh", "C:\\Inc\\a.", "\xe4\xf6\xfc", "\xc4\xd6\xdc", "",
  };
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(table->Add(Key(keys[i]), static_cast<Int32>(i + 100)), static_cast<Int32>(i + 100));
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(FindValue(keys[i], true), static_cast<Int32>(i + 100)) << i;
  EXPECT_EQ(table->Buckets[0]->Key, 0u) << "the empty key lives in chain 0";
}

// Keys that differ only in letter case and share a chain, so that the comparison itself must
// tell them apart: the same letters with the first up-cased in one and the last in the other
// keep the byte sum. Every length from 2 up past two words, so each comparison (shorter than
// a word, one to two words, longer) meets them.
TEST_F(StringIntegerHashTest, CaseVariantsInOneChainAreDistinctKeys) {
  for (size_t length = 2; length <= 20; ++length) {
    std::string letters(length, 'a');
    for (size_t i = 0; i < length; ++i) letters[i] = static_cast<char>('a' + (i * 7) % 26);
    std::string first_up = letters, last_up = letters;
    first_up[0] = static_cast<char>(first_up[0] - 32);
    last_up[length - 1] = static_cast<char>(last_up[length - 1] - 32);
    ASSERT_EQ(TStringIntegerHash::HashOf(Key(first_up)), TStringIntegerHash::HashOf(Key(last_up)));
    const Int32 v = static_cast<Int32>(length);
    EXPECT_EQ(table->Add(Key(first_up), 1000 + v), 1000 + v);
    EXPECT_EQ(table->Add(Key(last_up), 2000 + v), 2000 + v) << last_up;
    EXPECT_EQ(FindValue(first_up, true), 1000 + v);
    EXPECT_EQ(FindValue(last_up, true), 2000 + v) << last_up;
    EXPECT_FALSE(table->Contains(Key(letters))) << letters;
  }
}

TEST_F(StringIntegerHashTest, ChainsHoldNewestFirstAndSpareHeadStaysEmpty) {
  // 40 x 'z' and a key with the same sum in the same chain 824.
  std::string a(40, 'z');
  std::string b = a;
  b[0] = 'y';
  b[1] = '{';
  table->Add(Key(a), 1);
  table->Add(Key(b), 2);
  ASSERT_NE(table->Buckets[824], nullptr);
  EXPECT_EQ(table->Buckets[824]->Value, 2);
  ASSERT_NE(table->Buckets[824]->Next, nullptr);
  EXPECT_EQ(table->Buckets[824]->Next->Value, 1);
  EXPECT_EQ(table->Buckets[824]->Next->Next, nullptr);

  for (int i = 0; i < 5000; ++i) table->Add(Key(std::string(i % 300, 'q') + std::to_string(i)), i);
  EXPECT_EQ(table->Buckets[TStringIntegerHash::kHeads - 1], nullptr);
}

TEST_F(StringIntegerHashTest, ClearEmptiesAndTheTableIsReusable) {
  table->Clear();  // on an empty table
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) table->Add(Key("k" + std::to_string(i)), i + round);
    EXPECT_EQ(FindValue("k7", true), 7 + round);
    table->Clear();
    table->Clear();
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(table->Contains(Key("k" + std::to_string(i))));
    for (UInt32 h = 0; h < TStringIntegerHash::kHeads; ++h) ASSERT_EQ(table->Buckets[h], nullptr);
  }
}

TEST_F(StringIntegerHashTest, OneAllocationPerItemWithTheKeyInside) {
  const int64_t before = test_memory::Allocations();
  const int64_t bytes_before = test_memory::LiveBytes();
  const std::string key = "C:\\Program Files\\Host\\include\\stdio.h";
  table->Add(Key(key), 3);
  EXPECT_EQ(test_memory::Allocations() - before, 1);
  EXPECT_LE(test_memory::LiveBytes() - bytes_before,
            static_cast<int64_t>(key.size() + (sizeof(void*) == 4 ? 12 : 16)));
  Int32 value;
  table->Find(Key(key), value);
  table->Contains(Key(key));
  table->Add(Key(key), 9);
  EXPECT_EQ(test_memory::Allocations() - before, 1) << "only a new key allocates";
}

TEST_F(StringIntegerHashTest, FailedAllocationLeavesTheTableUnchangedAndReachesTheCaller) {
  table->Add(Key("kept.h"), 4);
  const int64_t live = test_memory::LiveBlocks();
  test_memory::FailNth(1);
  EXPECT_EQ(ErrorRaisedBy([&] { table->Add(Key("new.h"), 8); }), kRuntimeOutOfMemory);
  test_memory::FailNth(0);
  EXPECT_EQ(test_memory::LiveBlocks(), live);
  EXPECT_FALSE(table->Contains(Key("new.h")));
  EXPECT_EQ(FindValue("kept.h", true), 4);
  EXPECT_EQ(table->Add(Key("new.h"), 8), 8) << "the same key can be added afterwards";
}

// A free that raises part-way through Clear (after freeing its block) leaves every chain
// whole or empty: each item still reachable is a live item in its own chain, and a second
// Clear frees the rest. Several chains hold several items, so the error lands mid-chain too.
TEST_F(StringIntegerHashTest, AFreeThatRaisesInClearLeavesEveryChainWholeOrEmpty) {
  for (int64_t fail_at : {1, 2, 3, 150, 299, 300}) {
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back(std::string(1 + i % 5, 'k') + std::to_string(i % 60) + char('a' + i / 60));
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_NE(table->Add(Key(keys[i]), static_cast<Int32>(i + 1)), 0);
    test_memory::FailNthFree(fail_at);
    EXPECT_EQ(ErrorRaisedBy([&] { table->Clear(); }), kRuntimeOutOfMemory) << fail_at;
    test_memory::FailNthFree(0);
    size_t reachable = 0;
    for (UInt32 chain = 0; chain < TStringIntegerHash::kHeads; ++chain) {
      for (const TStringIntegerItem* item = table->Buckets[chain]; item; item = item->Next) {
        const std::string key(reinterpret_cast<const char*>(item->KeyText()), item->Key);
        ASSERT_EQ(TStringIntegerHash::HashOf(Key(key)), chain) << fail_at;
        const auto at = std::find(keys.begin(), keys.end(), key);
        ASSERT_NE(at, keys.end()) << fail_at;
        EXPECT_EQ(item->Value, static_cast<Int32>(at - keys.begin() + 1));
        ++reachable;
      }
    }
    EXPECT_EQ(reachable, keys.size() - static_cast<size_t>(fail_at));
    table->Clear();
    EXPECT_EQ(test_memory::LiveBlocks(), live_before + 1) << "only the table itself is left";
  }
}

// A key longer than an item can hold is refused with the out-of-memory error before any
// block is asked for or any byte copied (the text here is a few bytes; the length claims 4 GiB).
TEST_F(StringIntegerHashTest, AKeyTooLongToStoreIsRefusedLikeAFailedAllocation) {
  const char text[] = "short";
  for (UInt32 length : {kLongestStoredKey + 1, kUncountedKeyLength}) {
    const TPathKey key = {{reinterpret_cast<const Byte*>(text), length}, 5};
    const int64_t allocations = test_memory::Allocations();
    EXPECT_EQ(ErrorRaisedBy([&] { table->Add(key, 1); }), kRuntimeOutOfMemory) << length;
    EXPECT_EQ(ErrorRaisedBy([&] { TStringIntegerHash::NewItem(key.Key, 1); }), kRuntimeOutOfMemory);
    EXPECT_EQ(test_memory::Allocations(), allocations);
    EXPECT_FALSE(table->Contains(key));
  }
  EXPECT_EQ(table->Buckets[5], nullptr);
}

// The insert after a missed look-up walks the chain only when it changed since: with the
// chain as the look-up left it, the item goes to the head; when the same key was stored in
// between, the first value stays and the item is freed; when another key joined the chain,
// the item still goes to the head, newest first.
TEST_F(StringIntegerHashTest, AnInsertAfterAMissReusesTheWalkUnlessTheChainChanged) {
  const std::string key = "ab.h", same_chain = "ba.h";
  ASSERT_EQ(TStringIntegerHash::HashOf(Key(key)), TStringIntegerHash::HashOf(Key(same_chain)));
  const TPathKey k = PathKeyOf(key.c_str());
  struct Case {
    const char* name;
    const char* between;  // added after the look-up, before the insert
    Int32 between_value;
    Int32 result;
    Int32 found;
  };
  const Case cases[] = {
      {"unchanged", nullptr, 0, 5, 5},
      {"the same key stored", "ab.h", 9, 0, 9},
      {"another key in the chain", "ba.h", 9, 5, 5},
  };
  for (const Case& c : cases) {
    table->Add(Key("other.h"), 1);
    TChainWalk walk;
    Int32 value = 0;
    ASSERT_FALSE(table->Find(k, value, walk)) << c.name;
    if (c.between) table->Add(Key(c.between), c.between_value);
    const int64_t live = test_memory::LiveBlocks();
    EXPECT_EQ(table->AddMissed(k, 5, walk), c.result) << c.name;
    EXPECT_EQ(test_memory::LiveBlocks(), live + (c.result != 0 ? 1 : 0)) << c.name;
    EXPECT_EQ(FindValue(key, true), c.found) << c.name;
    EXPECT_EQ(table->Buckets[k.Chain]->Key, key.size()) << c.name;
    if (c.between && c.result != 0) {
      ASSERT_NE(table->Buckets[k.Chain]->Next, nullptr);
      EXPECT_EQ(table->Buckets[k.Chain]->Next->Value, 9) << "newest first";
    }
    table->Clear();
  }
}

// A missed look-up counts the items of its chain: what the bound on remembered misses reads.
TEST_F(StringIntegerHashTest, AMissedLookUpCountsItsChain) {
  std::string letters = "abcdef";
  for (UInt32 n = 0; n < 20; ++n) {
    TChainWalk walk;
    EXPECT_FALSE(table->Contains(PathKeyOf("fedcba"), walk));
    EXPECT_EQ(walk.Items, n);
    EXPECT_EQ(walk.Head, table->Buckets[PathKeyOf("fedcba").Chain]);
    table->Add(Key(letters), 1);
    std::next_permutation(letters.begin(), letters.end());
  }
}

TEST(CompileCache, TablesAreIndependentAndClearEmptiesBoth) {
  const int64_t live_before = test_memory::LiveBlocks();
  TCompileCache* cache = TCompileCache::Create();
  ASSERT_NE(cache->FailedLookups, nullptr);
  ASSERT_NE(cache->QueryResults, nullptr);
  cache->FailedLookups->Add(Key("x.h"), 1);
  Int32 value;
  EXPECT_FALSE(cache->QueryResults->Find(Key("x.h"), value));
  cache->QueryResults->Add(Key("y.h"), 0);
  EXPECT_FALSE(cache->FailedLookups->Contains(Key("y.h")));

  cache->Clear();
  cache->Clear();
  EXPECT_FALSE(cache->FailedLookups->Contains(Key("x.h")));
  EXPECT_FALSE(cache->QueryResults->Find(Key("y.h"), value));

  cache->FailedLookups->Add(Key("left.h"), 1);
  cache->QueryResults->Add(Key("left.h"), 2);
  delete cache;  // frees the items still held
  EXPECT_EQ(test_memory::LiveBlocks(), live_before);
}

TEST(CompileCache, ConstructionFailureAtEachAllocationLeavesNothingBehind) {
  // Allocations: the cache object, FailedLookups, QueryResults.
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    const int64_t live_before = test_memory::LiveBlocks();
    test_memory::FailNth(fail_at);
    EXPECT_EQ(ErrorRaisedBy([] { TCompileCache::Create(); }), kRuntimeOutOfMemory) << fail_at;
    test_memory::FailNth(0);
    EXPECT_EQ(test_memory::LiveBlocks(), live_before) << "fail at " << fail_at;
  }
  TCompileCache* cache = TCompileCache::Create();
  delete cache;
}

// Freeing the cache with a free that raises at each of its blocks in turn (3 items in each
// table, the two tables, the object): the error reaches the caller, every other block is
// freed all the same (the test's free releases its block before it raises), and the caller's
// pointer is left empty.
TEST(CompileCache, FreeingLosesNoBlockToAFreeThatRaises) {
  for (int64_t fail_at = 0; fail_at <= 9; ++fail_at) {
    const int64_t live_before = test_memory::LiveBlocks();
    TCompileCache* cache = TCompileCache::Create();
    for (const char* key : {"a.h", "b.h", "c.h"}) {
      cache->FailedLookups->Add(Key(key), 1);
      cache->QueryResults->Add(Key(key), 2);
    }
    test_memory::FailNthFree(fail_at);
    const uint32_t error = ErrorRaisedBy([&] { TCompileCache::Free(cache); });
    test_memory::FailNthFree(0);
    EXPECT_EQ(error, fail_at == 0 ? 0u : kRuntimeOutOfMemory) << fail_at;
    EXPECT_EQ(cache, nullptr) << fail_at;
    EXPECT_EQ(test_memory::LiveBlocks(), live_before) << "fail at " << fail_at;
  }
}

}  // namespace
