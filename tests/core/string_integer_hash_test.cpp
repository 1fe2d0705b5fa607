// The hash table's contract: the chain function, first value stays, hits and misses, key
// equality, Clear and reuse, the spare head, and allocation failure.
#include <gtest/gtest.h>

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

}  // namespace
