// Side by side on the path sets of a captured trace: the plug-in's table against
// std::unordered_map and absl::flat_hash_map (Find hit and miss, Add, Clear), and the two
// wrappers (hit and miss). Every case reports per operation, next to its time, the
// allocations, OS queries and host calls it made, read from counting seams.
//
//   lm_bench [--trace=FILE] [benchmark options]
// Hits are looked up on the trace's queried paths; misses on its failed lookups, which are
// never among the queried ones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/counting_seams.h"
#include "bench/host_entries.h"
#include "bench/tables.h"
#include "bench/trace_paths.h"
#include "cache/compile_cache.h"
#include "state/plugin_state.h"

namespace {

TracePaths g_paths;

std::vector<const char*> Pointers(const std::vector<std::string>& paths) {
  std::vector<const char*> result;
  for (const std::string& p : paths) result.push_back(p.c_str());
  return result;
}

// Counts what a measured loop made, per operation.
struct CostCounter {
  int64_t allocations = bench_seams::Allocations();
  int64_t os_queries = bench_seams::OsQueries();
  int64_t host_calls = bench_host::Calls();
  void Report(benchmark::State& state, int64_t per_iteration) {
    const double ops = static_cast<double>(state.iterations()) * per_iteration;
    state.counters["allocs/op"] = (bench_seams::Allocations() - allocations) / ops;
    state.counters["os/op"] = (bench_seams::OsQueries() - os_queries) / ops;
    state.counters["host/op"] = (bench_host::Calls() - host_calls) / ops;
    state.SetItemsProcessed(state.iterations() * per_iteration);
  }
};

template <class Table>
std::unique_ptr<Table> Filled(const std::vector<const char*>& paths) {
  auto table = std::make_unique<Table>();
  for (std::size_t i = 0; i < paths.size(); ++i) table->Add(paths[i], static_cast<Int32>(i));
  return table;
}

// The timed loop of both Find benchmarks: every path looked up once a round. Returns how
// many lookups found their path.
template <class Table>
int64_t FindEach(benchmark::State& state, Table& table, const std::vector<const char*>& paths) {
  CostCounter cost;
  int64_t found = 0;
  for (auto _ : state) {
    for (const char* p : paths) {
      Int32 value;
      found += table.Find(p, value);
      benchmark::DoNotOptimize(value);
    }
  }
  cost.Report(state, paths.size());
  return found;
}

template <class Table>
void FindHit(benchmark::State& state) {
  const auto paths = Pointers(g_paths.queried);
  auto table = Filled<Table>(paths);
  const int64_t found = FindEach(state, *table, paths);
  if (found != static_cast<int64_t>(state.iterations() * paths.size())) state.SkipWithError("a hit missed");
}

template <class Table>
void FindMiss(benchmark::State& state) {
  const auto stored = Pointers(g_paths.queried);
  const auto paths = Pointers(g_paths.failed_lookups);
  auto table = Filled<Table>(stored);
  if (FindEach(state, *table, paths) != 0) state.SkipWithError("a miss hit");
}

// Adds every queried path to an empty table; the Clear between rounds is not timed.
template <class Table>
void Add(benchmark::State& state) {
  const auto paths = Pointers(g_paths.queried);
  auto table = std::make_unique<Table>();
  CostCounter cost;
  for (auto _ : state) {
    for (std::size_t i = 0; i < paths.size(); ++i) table->Add(paths[i], static_cast<Int32>(i));
    state.PauseTiming();
    table->Clear();
    state.ResumeTiming();
  }
  cost.Report(state, paths.size());
}

// Empties a table that holds every queried path; the refill is not timed. Per path.
template <class Table>
void ClearFull(benchmark::State& state) {
  const auto paths = Pointers(g_paths.queried);
  auto table = std::make_unique<Table>();
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < paths.size(); ++i) table->Add(paths[i], static_cast<Int32>(i));
    state.ResumeTiming();
    table->Clear();
  }
  state.SetItemsProcessed(state.iterations() * paths.size());
}

// Empties an empty table: the cost of the notification before and after a compile with no
// lookups. Per call.
template <class Table>
void ClearEmpty(benchmark::State& state) {
  auto table = std::make_unique<Table>();
  for (auto _ : state) {
    table->Clear();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// HookedLookup on paths that do not exist, after their first failure was remembered.
void HookedLookupHit(benchmark::State& state) {
  const auto paths = Pointers(g_paths.failed_lookups);
  bench_host::Install();
  for (const char* p : paths) HookedLookup(p);
  CostCounter cost;
  int64_t failed = 0;
  for (auto _ : state) {
    for (const char* p : paths) failed += HookedLookup(p) == kLookupFailed;
  }
  cost.Report(state, paths.size());
  bench_host::Uninstall();
  if (failed != static_cast<int64_t>(state.iterations() * paths.size())) state.SkipWithError("not -1");
}

// HookedLookup on existing files: never remembered, so each call asks the OS and the host.
void HookedLookupMiss(benchmark::State& state) {
  const auto paths = Pointers(g_paths.queried);
  bench_host::Install();
  CostCounter cost;
  for (auto _ : state) {
    for (const char* p : paths) benchmark::DoNotOptimize(HookedLookup(p));
  }
  cost.Report(state, paths.size());
  bench_host::Uninstall();
}

void HookedQueryHit(benchmark::State& state) {
  const auto paths = Pointers(g_paths.queried);
  bench_host::Install();
  for (const char* p : paths) HookedQuery(p);
  CostCounter cost;
  for (auto _ : state) {
    for (const char* p : paths) benchmark::DoNotOptimize(HookedQuery(p));
  }
  cost.Report(state, paths.size());
  bench_host::Uninstall();
}

// HookedQuery on a freshly emptied cache: each call asks the host and adds the answer. The
// Clear between rounds is not timed.
void HookedQueryMiss(benchmark::State& state) {
  const auto paths = Pointers(g_paths.queried);
  bench_host::Install();
  CostCounter cost;
  for (auto _ : state) {
    for (const char* p : paths) benchmark::DoNotOptimize(HookedQuery(p));
    state.PauseTiming();
    PluginState.CompileCache->Clear();
    state.ResumeTiming();
  }
  cost.Report(state, paths.size());
  bench_host::Uninstall();
}

template <class Table>
void RegisterTable() {
  const std::string name = Table::kName;
  benchmark::RegisterBenchmark(("Find_hit/" + name).c_str(), FindHit<Table>);
  benchmark::RegisterBenchmark(("Find_miss/" + name).c_str(), FindMiss<Table>);
  benchmark::RegisterBenchmark(("Add/" + name).c_str(), Add<Table>);
  benchmark::RegisterBenchmark(("Clear_full/" + name).c_str(), ClearFull<Table>);
  benchmark::RegisterBenchmark(("Clear_empty/" + name).c_str(), ClearEmpty<Table>);
}

std::string TraceOption(int& argc, char** argv) {
  std::string trace = DefaultTraceFile();
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--trace=", 8) == 0) {
      trace = argv[i] + 8;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return trace;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string trace = TraceOption(argc, argv);
  g_paths = ReadTracePaths(trace);
  std::printf("trace %s: %zu lookups, %zu queries; %zu queried paths (hit set), "
              "%zu failed lookup paths (miss set)\n",
              trace.c_str(), g_paths.lookups, g_paths.queries, g_paths.queried.size(),
              g_paths.failed_lookups.size());
  if (g_paths.queried.empty() || g_paths.failed_lookups.empty()) {
    std::fprintf(stderr, "the trace needs both queried and failed paths\n");
    return 2;
  }
  RegisterTable<LmTable>();
  RegisterTable<StdTable>();
  RegisterTable<AbslTable>();
  benchmark::RegisterBenchmark("HookedLookup_hit", HookedLookupHit);
  benchmark::RegisterBenchmark("HookedLookup_miss", HookedLookupMiss);
  benchmark::RegisterBenchmark("HookedQuery_hit", HookedQueryHit);
  benchmark::RegisterBenchmark("HookedQuery_miss", HookedQueryMiss);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
