// The caching wrappers against a fake host record and real files: what is asked of the OS
// and the host, what is remembered, and what an error leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/compile_cache.h"
#include "hook/wrappers.h"
#include "platform/runtime_errors.h"
#include "tests/support/cache_fixture.h"
#include "tests/support/counting_fileattr.h"
#include "tests/support/fake_host.h"
#include "tests/support/host_error.h"
#include "tests/support/test_memory.h"

namespace {

class WrappersTest : public CacheFixture {
protected:
  // Calls a wrapper and reports how many OS queries and host calls it made.
  Outcome Lookup(const std::string& path) { return Call(&HookedLookup, path.c_str(), g_lookup_entry); }
  Outcome Query(const std::string& path) { return Call(&HookedQuery, path.c_str(), g_query_entry); }
  static TKeyRef Key(const std::string& s) {
    return TKeyRef{reinterpret_cast<const Byte*>(s.data()), static_cast<UInt32>(s.size())};
  }
};

#define EXPECT_OUTCOME(outcome, r, q, h)           \
  do {                                             \
    const auto o_ = (outcome);                     \
    EXPECT_EQ(o_.result, r) << "result";           \
    EXPECT_EQ(o_.os_queries, q) << "OS queries";   \
    EXPECT_EQ(o_.host_calls, h) << "host calls";   \
  } while (0)

TEST_F(WrappersTest, LookupFailsMissingPathsAndDirectoriesWithoutTheHostAndRemembers) {
  g_lookup_entry.answer = 7;
  for (const std::string& path : {tree.Missing("absent.h"), tree.Dir("include"),
                                  tree.Missing("sub\\deeper\\x.h"), std::string()}) {
    EXPECT_OUTCOME(Lookup(path), -1, 1, 0);
    EXPECT_OUTCOME(Lookup(path), -1, 0, 0);
    EXPECT_TRUE(CompileCache->FailedLookups->Contains(Key(path)));
  }
}

TEST_F(WrappersTest, LookupHandsOnAnswersOfTheHostAndRemembersOnlyFailure) {
  const std::string file = tree.File("a.h");
  g_lookup_entry.answer = 5;
  EXPECT_OUTCOME(Lookup(file), 5, 1, 1);
  EXPECT_STREQ(g_lookup_entry.last_path, file.c_str());
  EXPECT_OUTCOME(Lookup(file), 5, 1, 1);  // a success is asked again
  g_lookup_entry.answer = 0;
  EXPECT_OUTCOME(Lookup(file), 0, 1, 1);

  g_lookup_entry.answer = -1;
  EXPECT_OUTCOME(Lookup(file), -1, 1, 1);
  g_lookup_entry.answer = 5;
  EXPECT_OUTCOME(Lookup(file), -1, 0, 0);  // a host failure is remembered
}

TEST_F(WrappersTest, LookupHandsTheCallersAddressOnUnchanged) {
  const std::string file = tree.File("b.h");
  const char* address = file.c_str();
  HookedLookup(address);
  EXPECT_EQ(g_lookup_entry.last_path, address);
  HookedQuery(address);
  EXPECT_EQ(g_query_entry.last_path, address);
  HookedQuery(nullptr);
  EXPECT_EQ(g_query_entry.last_path, nullptr) << "a null address goes on as it came";
  EXPECT_EQ(HookedLookup(nullptr), -1);
  EXPECT_TRUE(CompileCache->FailedLookups->Contains(Key("")));
}

TEST_F(WrappersTest, QueryRemembersEveryAnswer) {
  for (Int32 answer : {0, -1, 1234567, -99}) {
    const std::string path = tree.Missing("q" + std::to_string(answer));
    g_query_entry.answer = answer;
    EXPECT_OUTCOME(Query(path), answer, 0, 1);
    g_query_entry.answer = 42;
    EXPECT_OUTCOME(Query(path), answer, 0, 0);
  }
}

TEST_F(WrappersTest, SpellingsOfOnePathAreSeparateKeys) {
  const std::string file = tree.File("Case.h");
  std::string lower = file;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string slashed = file;
  for (char& c : slashed) c = c == '\\' ? '/' : (c == '/' ? '\\' : c);
  g_query_entry.answer = 3;
  int expected_calls = 0;
  for (const std::string& p : {file, lower, slashed}) {
    if (!CompileCache->QueryResults->Contains(Key(p))) ++expected_calls;
    Query(p);
  }
  EXPECT_EQ(g_query_entry.calls, expected_calls);
  EXPECT_GE(expected_calls, 2);
}

TEST_F(WrappersTest, TheTwoTablesAreIndependent) {
  const std::string missing = tree.Missing("both.h");
  Lookup(missing);
  g_query_entry.answer = 11;
  EXPECT_OUTCOME(Query(missing), 11, 0, 1);
  EXPECT_OUTCOME(Lookup(missing), -1, 0, 0);
  EXPECT_FALSE(CompileCache->FailedLookups->Contains(Key(tree.Missing("other.h"))));
}

TEST_F(WrappersTest, ClearingMakesBothAskAgain) {
  const std::string missing = tree.Missing("gone.h");
  const std::string file = tree.File("here.h");
  g_lookup_entry.answer = -1;
  Lookup(missing);
  Lookup(file);
  Query(file);
  CompileCache->Clear();
  EXPECT_OUTCOME(Lookup(missing), -1, 1, 0);
  EXPECT_OUTCOME(Lookup(file), -1, 1, 1);
  EXPECT_OUTCOME(Query(file), 0, 0, 1);
}

TEST_F(WrappersTest, TheHostsEntryIsReadAfreshOnEveryCall) {
  const std::string file = tree.File("fresh.h");
  g_lookup_entry.answer = 1;
  g_other_lookup_entry.answer = 2;
  EXPECT_EQ(HookedLookup(file.c_str()), 1);
  record.Entries[kLookupEntry] = reinterpret_cast<TCallbackEntry>(&OtherFakeLookup);
  EXPECT_EQ(HookedLookup(file.c_str()), 2);
  EXPECT_EQ(g_other_lookup_entry.calls, 1);

  TCppCallbacks other = MakeFakeRecord();
  other.Entries[kQueryEntry] = reinterpret_cast<TCallbackEntry>(&OtherFakeLookup);
  HostCallbacks = &other;
  EXPECT_EQ(HookedQuery(file.c_str()), 2);
  EXPECT_EQ(g_query_entry.calls, 0);
}

TEST_F(WrappersTest, AHostErrorReachesTheCallerWithNothingRemembered) {
  const std::string file = tree.File("err.h");
  g_lookup_entry.raise = kHostOperationError;
  g_query_entry.raise = kHostOperationError;
  const int64_t live = test_memory::LiveBlocks();
  EXPECT_EQ(ErrorRaisedBy([&] { HookedLookup(file.c_str()); }), kHostOperationError);
  EXPECT_EQ(ErrorRaisedBy([&] { HookedQuery(file.c_str()); }), kHostOperationError);
  EXPECT_EQ(test_memory::LiveBlocks(), live);
  EXPECT_FALSE(CompileCache->FailedLookups->Contains(Key(file)));
  EXPECT_FALSE(CompileCache->QueryResults->Contains(Key(file)));

  g_lookup_entry = FakeEntry{};
  g_lookup_entry.answer = -1;
  EXPECT_OUTCOME(Lookup(file), -1, 1, 1);  // the next call asks again
}

TEST_F(WrappersTest, AFailedAddReachesTheCallerAndTheNextCallAsksAgain) {
  const std::string missing = tree.Missing("nomem.h");
  const int64_t live = test_memory::LiveBlocks();
  test_memory::FailNth(1);
  EXPECT_EQ(ErrorRaisedBy([&] { HookedLookup(missing.c_str()); }), kRuntimeOutOfMemory);
  test_memory::FailNth(1);
  EXPECT_EQ(ErrorRaisedBy([&] { HookedQuery(missing.c_str()); }), kRuntimeOutOfMemory);
  test_memory::FailNth(0);
  EXPECT_EQ(test_memory::LiveBlocks(), live);
  EXPECT_OUTCOME(Lookup(missing), -1, 1, 0);
  EXPECT_OUTCOME(Query(missing), 0, 0, 1);
}

TEST_F(WrappersTest, ARememberedAnswerAllocatesNothing) {
  const std::string missing = tree.Missing("hit.h");
  Lookup(missing);
  Query(missing);
  const int64_t allocations = test_memory::Allocations();
  for (int i = 0; i < 100; ++i) {
    HookedLookup(missing.c_str());
    HookedQuery(missing.c_str());
  }
  EXPECT_EQ(test_memory::Allocations(), allocations);
}

}  // namespace
