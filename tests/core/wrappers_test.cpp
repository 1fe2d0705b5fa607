// The caching wrappers against a fake host record and real files: what is asked of the OS
// and the host, what is remembered, and what an error leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "tests/support/table_view.h"
#include "cache/compile_cache.h"
#include "hook/wrappers.h"
#include "abi/runtime_errors.h"
#include "tests/support/cache_fixture.h"
#include "tests/support/fake_host.h"
#include "tests/support/host_error.h"
#include "seams/native_control.h"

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
    EXPECT_TRUE(TableView::Contains(*PluginState.CompileCache->FailedLookups, Key(path)));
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
  EXPECT_TRUE(TableView::Contains(*PluginState.CompileCache->FailedLookups, Key("")));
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

// Spellings of one file that differ in letter case or separators, several of them in one
// chain (the same length and byte sum: "aB" and "Ab"), each asked of the host once.
TEST_F(WrappersTest, SpellingsOfOnePathAreSeparateKeys) {
  const std::vector<std::string> spellings = {
      "C:\\Inc\\aB.h", "C:\\Inc\\Ab.h", "c:\\inc\\ab.h", "C:\\INC\\AB.H",
      "C:/Inc/aB.h",   "C:\\Inc/aB.h",  "C:/Inc\\aB.h",  "c:\\Inc\\aB.h",
  };
  ASSERT_EQ(TableView::HashOf(Key(spellings[0])), TableView::HashOf(Key(spellings[1])));
  g_query_entry.answer = 3;
  g_lookup_entry.answer = 4;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& p : spellings) {
      const Outcome query = Query(p);
      EXPECT_EQ(query.result, 3);
      EXPECT_EQ(query.host_calls, round == 0 ? 1 : 0) << p;
      const Outcome lookup = Lookup(tree.Missing(p));
      EXPECT_EQ(lookup.os_queries, round == 0 ? 1 : 0) << p;
    }
  }
  EXPECT_EQ(g_query_entry.calls, 8);
}

TEST_F(WrappersTest, TheTwoTablesAreIndependent) {
  const std::string missing = tree.Missing("both.h");
  Lookup(missing);
  g_query_entry.answer = 11;
  EXPECT_OUTCOME(Query(missing), 11, 0, 1);
  EXPECT_OUTCOME(Lookup(missing), -1, 0, 0);
  EXPECT_FALSE(
      TableView::Contains(*PluginState.CompileCache->FailedLookups, Key(tree.Missing("other.h"))));
}

TEST_F(WrappersTest, ClearingMakesBothAskAgain) {
  const std::string missing = tree.Missing("gone.h");
  const std::string file = tree.File("here.h");
  g_lookup_entry.answer = -1;
  Lookup(missing);
  Lookup(file);
  Query(file);
  PluginState.CompileCache->Clear();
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
  PluginState.HostCallbacks = &other;
  EXPECT_EQ(HookedQuery(file.c_str()), 2);
  EXPECT_EQ(g_query_entry.calls, 0);
}

TEST_F(WrappersTest, AHostErrorReachesTheCallerWithNothingRemembered) {
  const std::string file = tree.File("err.h");
  g_lookup_entry.raise = kHostOperationError;
  g_query_entry.raise = kHostOperationError;
  const int64_t live = native_seams::LiveBlocks();
  EXPECT_EQ(ErrorRaisedBy([&] { HookedLookup(file.c_str()); }), kHostOperationError);
  EXPECT_EQ(ErrorRaisedBy([&] { HookedQuery(file.c_str()); }), kHostOperationError);
  EXPECT_EQ(native_seams::LiveBlocks(), live);
  EXPECT_FALSE(TableView::Contains(*PluginState.CompileCache->FailedLookups, Key(file)));
  EXPECT_FALSE(TableView::Contains(*PluginState.CompileCache->QueryResults, Key(file)));

  g_lookup_entry = FakeEntry{};
  g_lookup_entry.answer = -1;
  EXPECT_OUTCOME(Lookup(file), -1, 1, 1);  // the next call asks again
}

TEST_F(WrappersTest, AFailedAddReachesTheCallerAndTheNextCallAsksAgain) {
  const std::string missing = tree.Missing("nomem.h");
  const int64_t live = native_seams::LiveBlocks();
  native_seams::FailNth(1);
  EXPECT_EQ(ErrorRaisedBy([&] { HookedLookup(missing.c_str()); }), kRuntimeOutOfMemory);
  native_seams::FailNth(1);
  EXPECT_EQ(ErrorRaisedBy([&] { HookedQuery(missing.c_str()); }), kRuntimeOutOfMemory);
  native_seams::FailNth(0);
  EXPECT_EQ(native_seams::LiveBlocks(), live);
  EXPECT_OUTCOME(Lookup(missing), -1, 1, 0);
  EXPECT_OUTCOME(Query(missing), 0, 0, 1);
}

// The OS's 8-bit attribute query under Windows reports no path of MAX_PATH bytes or more, so
// there a lookup of such a path never reaches the host; the lookups of long paths that do are
// tested where the OS reports them (natively), and under wine by the wrappers' fuzzer with its
// own attribute seam.
#ifdef _WIN32
const bool kOsReportsLongPaths = false;
#else
const bool kOsReportsLongPaths = true;
#endif

// Entries of the host that rewrite the caller's path in place before they answer.
void (*g_rewrite)(char*) = nullptr;
Int32 LM_STDCALL RewritingLookup(const char* path) {
  g_rewrite(const_cast<char*>(path));
  return FakeLookup(path);
}
Int32 LM_STDCALL RewritingQuery(const char* path) {
  g_rewrite(const_cast<char*>(path));
  return FakeQuery(path);
}

struct Rewrite {
  const char* name;
  void (*apply)(char*);
};

// Kept the same length, and in the last two cases the same byte sum, so the rewritten bytes
// hash to the chain of the bytes asked.
const Rewrite kRewrites[] = {
    {"upper-case", [](char* p) { for (; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p))); }},
    {"swap first and last", [](char* p) { std::swap(p[0], p[strlen(p) - 1]); }},
    {"one byte up, one down", [](char* p) { ++p[0]; --p[strlen(p) - 1]; }},
};

// What is remembered is keyed by the bytes the caller passed, as they were before the host
// was asked: the caller's path is found again, and the rewritten spelling, never asked, is not
// taken for it. Short keys and keys past the stack copy, both wrappers.
TEST_F(WrappersTest, AHostThatRewritesThePathLeavesItRememberedAsTheCallerPassedIt) {
  record.Entries[kLookupEntry] = reinterpret_cast<TCallbackEntry>(&RewritingLookup);
  record.Entries[kQueryEntry] = reinterpret_cast<TCallbackEntry>(&RewritingQuery);
  g_lookup_entry.answer = -1;
  g_query_entry.answer = 21;
  std::string deep = ".";
  while (deep.size() < kLookupStackKeyBytes + 40) deep += "/.";
  int n = 0;
  for (const Rewrite& rewrite : kRewrites) {
    g_rewrite = rewrite.apply;
    for (bool long_path : {false, true}) {
      const std::string name = "rw" + std::to_string(n++) + ".h";
      tree.File(name);
      const std::string file = (tree.root() / (long_path ? deep : ".") / name).string();
      if (!long_path || kOsReportsLongPaths) {
        std::string asked = file;
        const Outcome first = Lookup(asked);  // the host fails it, rewriting `asked`
        ASSERT_EQ(first.host_calls, 1) << rewrite.name << " " << file.size()
                                       << " (the OS must report the file)";
        ASSERT_NE(asked, file) << rewrite.name;
        EXPECT_EQ(first.result, -1);
        EXPECT_TRUE(TableView::Contains(*PluginState.CompileCache->FailedLookups, Key(file)))
            << rewrite.name;
        EXPECT_FALSE(TableView::Contains(*PluginState.CompileCache->FailedLookups, Key(asked)))
            << rewrite.name;
        EXPECT_OUTCOME(Lookup(file), -1, 0, 0);
      }

      std::string queried = file;
      EXPECT_OUTCOME(Query(queried), 21, 0, 1);
      EXPECT_TRUE(TableView::Contains(*PluginState.CompileCache->QueryResults, Key(file)))
          << rewrite.name;
      EXPECT_FALSE(TableView::Contains(*PluginState.CompileCache->QueryResults, Key(queried)))
          << rewrite.name;
      EXPECT_OUTCOME(Query(file), 21, 0, 0);
    }
  }
}

// An error raised by the host while a wrapper holds the item it made ahead (a query, a long
// lookup): the item is freed and no table changes.
TEST_F(WrappersTest, AHostErrorWhileAnItemIsHeldLeavesNoBlockAndNoEntry) {
  std::string deep = ".";
  while (deep.size() < kLookupStackKeyBytes + 40) deep += "/.";
  tree.File("held.h");
  const std::string file = (tree.root() / deep / "held.h").string();
  g_lookup_entry.raise = kHostOperationError;
  g_query_entry.raise = kHostOperationError;
  const int64_t live = native_seams::LiveBlocks();
  const int64_t allocations = native_seams::Allocations();
  if (kOsReportsLongPaths) {
    EXPECT_EQ(ErrorRaisedBy([&] { HookedLookup(file.c_str()); }), kHostOperationError);
    EXPECT_EQ(g_lookup_entry.calls, 1) << "the OS must report the file";
  }
  EXPECT_EQ(ErrorRaisedBy([&] { HookedQuery(file.c_str()); }), kHostOperationError);
  EXPECT_EQ(native_seams::Allocations() - allocations, kOsReportsLongPaths ? 2 : 1)
      << "each held an item";
  EXPECT_EQ(native_seams::LiveBlocks(), live);
  EXPECT_FALSE(TableView::Contains(*PluginState.CompileCache->FailedLookups, Key(file)));
  EXPECT_FALSE(TableView::Contains(*PluginState.CompileCache->QueryResults, Key(file)));
}

// A lookup that the host answers (the common case for an existing file) is not remembered,
// so it makes no copy on the heap for a path that the stack copy holds.
TEST_F(WrappersTest, ASuccessfulLookupOfAShortPathAllocatesNothing) {
  const std::string file = tree.File("ok.h");
  g_lookup_entry.answer = 3;
  const int64_t allocations = native_seams::Allocations();
  for (int i = 0; i < 10; ++i) EXPECT_OUTCOME(Lookup(file), 3, 1, 1);
  EXPECT_EQ(native_seams::Allocations(), allocations);
}

// Names that share a chain: a miss is remembered while its chain holds fewer than
// kLongestRememberedChain items; past that it is asked again every time, with the host's own
// answer, and what was remembered before is still served.
TEST_F(WrappersTest, AMissInAChainAtTheBoundIsAnsweredButNotRemembered) {
  // Rotations and swaps of one name: the same length and byte sum, so one chain.
  std::vector<std::string> names;
  std::string letters = "abcdefghijklmnop";
  do {
    names.push_back(letters + ".h");
  } while (names.size() < kLongestRememberedChain + 3 &&
           std::next_permutation(letters.begin(), letters.end()));
  const std::string first = tree.Missing(names[0]);
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(TableView::HashOf(Key(tree.Missing(names[i]))), TableView::HashOf(Key(first)));
  }
  g_query_entry.answer = 8;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = tree.Missing(names[i]);
    const bool remembered = i < kLongestRememberedChain;
    EXPECT_OUTCOME(Lookup(path), -1, 1, 0);
    SCOPED_TRACE(i);
    EXPECT_OUTCOME(Lookup(path), -1, remembered ? 0 : 1, 0);
    EXPECT_OUTCOME(Query(path), 8, 0, 1);
    g_query_entry.answer = 9;
    EXPECT_OUTCOME(Query(path), remembered ? 8 : 9, 0, remembered ? 0 : 1);
    g_query_entry.answer = 8;
  }
  EXPECT_OUTCOME(Lookup(first), -1, 0, 0);
  EXPECT_OUTCOME(Query(first), 8, 0, 0);
}

#if defined(__linux__) && defined(__x86_64__)
// A real path of 2^32 + 5 bytes (the same 2 MiB of 'a's mapped over and over, then "x.h"):
// its length does not fit the 32 bits a key counts, so it must not be taken for the path of
// its low 32 bits, nor stored. The query raises the out-of-memory error before the host is
// asked, and nothing is remembered.
TEST_F(WrappersTest, APathLongerThanAKeyCanCountIsNeverStoredNorServed) {
  const size_t chunk = size_t(2) << 20;
  const size_t length = (size_t(1) << 32) + 5;
  const size_t chunks = length / chunk + 1;
  const int fd = memfd_create("path", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(chunk)), 0);
  char* fill = static_cast<char*>(mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(fill, MAP_FAILED);
  memset(fill, 'a', chunk);
  munmap(fill, chunk);
  char* base = static_cast<char*>(mmap(nullptr, (chunks + 1) * chunk, PROT_NONE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  for (size_t i = 0; i < chunks; ++i) {
    ASSERT_NE(mmap(base + i * chunk, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0), MAP_FAILED);
  }
  // The last chunk is private, so that the end of the path can be written there.
  char* tail = base + (chunks - 1) * chunk;
  ASSERT_NE(mmap(tail, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0), MAP_FAILED);
  const size_t in_tail = length - (chunks - 1) * chunk;
  memset(tail, 'a', in_tail - 3);
  memcpy(tail + in_tail - 3, "x.h", 4);

  const TPathKey key = PathKeyOf(base);
  EXPECT_EQ(key.Key.Length, kUncountedKeyLength);
  // The path of the low 32 bits of that length, remembered: the long path must not find it.
  const std::string low(5, 'a');
  g_query_entry.answer = 77;
  EXPECT_OUTCOME(Query(low), 77, 0, 1);
  const int64_t live = native_seams::LiveBlocks();
  g_query_entry.answer = 5;
  EXPECT_EQ(ErrorRaisedBy([&] { HookedQuery(base); }), kRuntimeOutOfMemory);
  EXPECT_EQ(g_query_entry.calls, 1) << "refused before the host was asked";
  EXPECT_EQ(native_seams::LiveBlocks(), live);
  munmap(base, (chunks + 1) * chunk);
  close(fd);
}
#endif

TEST_F(WrappersTest, ARememberedAnswerAllocatesNothing) {
  const std::string missing = tree.Missing("hit.h");
  Lookup(missing);
  Query(missing);
  const int64_t allocations = native_seams::Allocations();
  for (int i = 0; i < 100; ++i) {
    HookedLookup(missing.c_str());
    HookedQuery(missing.c_str());
  }
  EXPECT_EQ(native_seams::Allocations(), allocations);
}

}  // namespace
