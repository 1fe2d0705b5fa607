// Allocation failure at every point of a compile-shaped scenario: the cache is made, many
// paths are looked up and queried (files, folders, missing paths, repeats), the cache is
// cleared twice, and freed. A first clean run counts the allocations; then the scenario runs
// again once per allocation with exactly that one failing. In every run the error reaches
// the caller of the failing step, the tables are exactly what they were before that step,
// every other step gives the clean run's answer, and the memory seam ends where it began.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/table_view.h"
#include "cache/compile_cache.h"
#include "hook/call_guard.h"
#include "hook/wrappers.h"
#include "abi/runtime_errors.h"
#include "tests/support/fake_host.h"
#include "tests/support/host_error.h"
#include "seams/native_control.h"

namespace {

// Host entries whose answer depends on the path alone, so that a step asked again after a
// failure gets the clean run's answer: entry 0 fails paths that end in "-fail.h".
Int32 LM_STDCALL PathLookup(const char* path) {
  const std::string p = path ? path : "";
  return p.size() > 7 && p.compare(p.size() - 7, 7, "-fail.h") == 0 ? -1 : static_cast<Int32>(p.size());
}
Int32 LM_STDCALL PathQuery(const char* path) {
  unsigned sum = 0;
  for (const char* c = path; c && *c; ++c) sum += static_cast<unsigned char>(*c);
  return static_cast<Int32>(sum % 5) - 1;  // -1 to 3: failure-like and zero answers too
}

using Contents = std::map<std::string, Int32>;

Contents ContentsOf(const TStringIntegerHash* table) {
  Contents contents;
  for (const TStringIntegerItem* head : TableView::Heads(*table)) {
    for (const TStringIntegerItem* item = head; item; item = item->Next)
      contents[std::string(reinterpret_cast<const char*>(item->KeyText()), item->Key)] = item->Value;
  }
  return contents;
}

struct Step {
  std::string name;
  std::function<Int32()> run;
};

class AllocationFailure : public ::testing::Test {
protected:
  void SetUp() override {
    record = MakeFakeRecord();
    record.Entries[kLookupEntry] = reinterpret_cast<TCallbackEntry>(&PathLookup);
    record.Entries[kQueryEntry] = reinterpret_cast<TCallbackEntry>(&PathQuery);
    PluginState.HostCallbacks = &record;
    for (int i = 0; i < 12; ++i) {
      paths.push_back(tree.File("src" + std::to_string(i) + (i % 3 == 0 ? "-fail.h" : ".h")));
      paths.push_back(tree.Missing("missing" + std::to_string(i) + ".h"));
    }
    paths.push_back(tree.Dir("include"));
    paths.push_back(tree.Dir("include") + "/");
    paths.push_back(std::string());
    BuildScenario();
  }
  void TearDown() override {
    native_seams::FailNth(0);
    PluginState.HostCallbacks = nullptr;
  }

  void Calls(const std::string& phase, size_t from, size_t step, bool lookup) {
    for (size_t i = from; i < paths.size(); i += step) {
      const std::string* path = &paths[i];
      scenario.push_back({phase + (lookup ? " lookup " : " query ") + *path, [path, lookup] {
                            return lookup ? HookedLookup(path->c_str()) : HookedQuery(path->c_str());
                          }});
    }
  }

  void ClearStep() {
    scenario.push_back({"clear", [] { PluginState.CompileCache->Clear(); return 0; }});
  }

  void BuildScenario() {
    Calls("first", 0, 1, true);
    Calls("first", 0, 1, false);
    Calls("repeat", 0, 1, true);
    Calls("repeat", 0, 1, false);
    ClearStep();
    Calls("after clear", 0, 2, true);
    Calls("after clear", 1, 2, false);
    ClearStep();
    ClearStep();
    Calls("last", 0, 3, false);
    Calls("last", 0, 3, true);
  }

  struct RunResult {
    std::vector<Int32> answers;  // one per step; unset for the failing step
    int failures = 0;
    bool made = false;
  };

  // Runs the whole scenario with the nth allocation failing (0: none).
  RunResult RunScenario(int64_t n) {
    RunResult out;
    const int64_t live = native_seams::LiveBlocks();
    native_seams::FailNth(n);
    ChooseKeyPass();
    const uint32_t create_error =
        ErrorRaisedBy([] { PluginState.CompileCache = TCompileCache::Create(); });
    if (create_error != 0) {
      EXPECT_EQ(create_error, kRuntimeOutOfMemory);
      EXPECT_EQ(native_seams::LiveBlocks(), live) << "a half-made cache was left behind";
      out.failures = 1;
      return out;
    }
    ArmCacheGuard();
    out.made = true;
    for (const Step& step : scenario) {
      const Contents failed_before = ContentsOf(PluginState.CompileCache->FailedLookups);
      const Contents queried_before = ContentsOf(PluginState.CompileCache->QueryResults);
      Int32 answer = 0;
      const uint32_t error = ErrorRaisedBy([&] { answer = step.run(); });
      out.answers.push_back(answer);
      if (error == 0) continue;
      ++out.failures;
      EXPECT_EQ(error, kRuntimeOutOfMemory) << step.name;
      EXPECT_EQ(ContentsOf(PluginState.CompileCache->FailedLookups), failed_before) << step.name;
      EXPECT_EQ(ContentsOf(PluginState.CompileCache->QueryResults), queried_before) << step.name;
      out.answers.back() = kNoAnswer;
    }
    native_seams::FailNth(0);
    DisarmCacheGuard();
    delete PluginState.CompileCache;
    PluginState.CompileCache = nullptr;
    EXPECT_EQ(native_seams::LiveBlocks(), live) << "blocks leaked";
    return out;
  }

  static constexpr Int32 kNoAnswer = static_cast<Int32>(0x7EADBEEF);
  TempTree tree;
  TCppCallbacks record;
  std::vector<std::string> paths;
  std::vector<Step> scenario;
};

TEST_F(AllocationFailure, EveryAllocationOfACompileFailsInTurnWithoutHarm) {
  const int64_t before = native_seams::Allocations();
  const RunResult clean = RunScenario(0);
  const int64_t allocations = native_seams::Allocations() - before;
  ASSERT_EQ(clean.failures, 0);
  ASSERT_GT(allocations, 40) << "the scenario should allocate throughout";

  for (int64_t n = 1; n <= allocations + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    const RunResult run = RunScenario(n);
    EXPECT_EQ(run.failures, n <= allocations ? 1 : 0) << "exactly the one failing allocation";
    if (!run.made) continue;
    ASSERT_EQ(run.answers.size(), clean.answers.size());
    for (size_t i = 0; i < run.answers.size(); ++i) {
      if (run.answers[i] != kNoAnswer) EXPECT_EQ(run.answers[i], clean.answers[i]) << scenario[i].name;
    }
    if (::testing::Test::HasFailure()) break;  // one failing run tells the story
  }
}

}  // namespace
