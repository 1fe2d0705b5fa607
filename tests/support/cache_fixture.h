// A fixture for tests of the caching wrappers: a fake host record behind HostCallbacks, a
// fresh CompileCache, a temporary tree of real files, a way to see what one call asked of the
// OS and the host, and a check that every block the test made was given back.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "cache/compile_cache.h"
#include "hook/call_guard.h"
#include "hook/wrappers.h"
#include "tests/support/fake_host.h"
#include "seams/native_control.h"

class CacheFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ResetFakeEntries();
    record = MakeFakeRecord();
    PluginState.HostCallbacks = &record;
    live_before = native_seams::LiveBlocks();
    ChooseKeyPass();  // as the start-up does before it makes the cache
    PluginState.CompileCache = TCompileCache::Create();
    ArmCacheGuard();  // and once the cache exists
  }
  void TearDown() override {
    DisarmCacheGuard();
    delete PluginState.CompileCache;
    PluginState.CompileCache = nullptr;
    PluginState.HostCallbacks = nullptr;
    EXPECT_EQ(native_seams::LiveBlocks(), live_before) << "blocks leaked";
  }

  // What one wrapper call did: its result, and the OS queries and host calls it made.
  struct Outcome {
    Int32 result;
    int64_t os_queries;
    int host_calls;
  };
  Outcome Call(TPathCallback wrapper, const char* path, const FakeEntry& entry) {
    const int64_t queries = native_seams::FileQueries();
    const int calls = entry.calls;
    const Int32 result = wrapper(path);
    return Outcome{result, native_seams::FileQueries() - queries, entry.calls - calls};
  }

  TCppCallbacks record;
  TempTree tree;
  int64_t live_before = 0;
};
