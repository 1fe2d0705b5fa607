// The size curve: for each path set named (traces of lookups, as bench/path-sets.py writes
// them), the chain lengths of the table's fixed hash, the time to fill each table and the
// plug-in's query cache with every path, and the time per hit of each, in nanoseconds of
// wall time (the fastest of three runs). A fill that takes longer than the budget
// (LM_CURVE_BUDGET_S seconds, default 20) is stopped and reported as over budget, and that
// table's hits are not timed. For the query cache, the share of paths it remembered.
//
//   lm_path_curve SET_TRACE...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/chain_stats.h"
#include "bench/host_entries.h"
#include "bench/tables.h"
#include "bench/trace_paths.h"
#include "cache/compile_cache.h"
#include "hook/wrappers.h"

namespace {

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Budget() {
  const char* named = std::getenv("LM_CURVE_BUDGET_S");
  return named != nullptr ? std::atof(named) : 20.0;
}

struct Figures {
  double fill_ns = -1;  // per path; negative: over budget
  double hit_ns = -1;
};

// Fills with `add` path by path, stopping once the budget is spent; true when all went in.
template <class AddFn>
bool FillWithin(const std::vector<const char*>& paths, AddFn add, double* ns_per_path) {
  const double start = Seconds(), budget = Budget();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    add(paths[i], static_cast<Int32>(i));
    if ((i & 1023) == 1023 && Seconds() - start > budget) return false;
  }
  *ns_per_path = (Seconds() - start) * 1e9 / paths.size();
  return true;
}

// The fastest of three runs of looking every path up, over at least 0.1 s each.
template <class FindFn>
double HitNs(const std::vector<const char*>& paths, FindFn find) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    std::size_t looked = 0, found = 0;
    const double start = Seconds();
    double elapsed = 0;
    do {
      for (const char* p : paths) found += find(p);
      looked += paths.size();
      elapsed = Seconds() - start;
    } while (elapsed < 0.1);
    if (found != looked) {
      std::fprintf(stderr, "lm_path_curve: %zu of %zu lookups hit\n", found, looked);
      std::exit(1);
    }
    best = std::min(best, elapsed * 1e9 / looked);
  }
  return best;
}

template <class Table>
Figures MeasureTable(const std::vector<const char*>& paths) {
  Figures f;
  for (int run = 0; run < 3; ++run) {
    auto table = std::make_unique<Table>();
    double ns = 0;
    if (!FillWithin(paths, [&](const char* p, Int32 v) { table->Add(p, v); }, &ns)) return f;
    f.fill_ns = run == 0 ? ns : std::min(f.fill_ns, ns);
    if (run == 2) {
      f.hit_ns = HitNs(paths, [&](const char* p) {
        Int32 value;
        return table->Find(p, value);
      });
    }
  }
  return f;
}

// The plug-in's entry 6 over its cache: a miss asks the benchmark's host (which answers with
// the path's length at once) and remembers the answer, unless its chain has grown too long;
// a repeated question is answered from the cache where it was remembered. Its "hit" time is
// that of a repeated question, whichever way it is answered; `remembered` is the share of
// the paths whose repeated question asked no host.
Figures MeasureQueryWrapper(const std::vector<const char*>& paths, double* remembered) {
  Figures f;
  for (int run = 0; run < 3; ++run) {
    bench_host::Install();
    double ns = 0;
    const bool filled = FillWithin(paths, [](const char* p, Int32) { HookedQuery(p); }, &ns);
    if (filled) f.fill_ns = run == 0 ? ns : std::min(f.fill_ns, ns);
    if (filled && run == 2) {
      const int64_t calls = bench_host::Calls();
      for (const char* p : paths) {
        if (HookedQuery(p) != static_cast<Int32>(std::strlen(p))) {
          std::fprintf(stderr, "lm_path_curve: a wrong answer for %s\n", p);
          std::exit(1);
        }
      }
      *remembered = 1.0 - static_cast<double>(bench_host::Calls() - calls) / paths.size();
      f.hit_ns = HitNs(paths, [](const char* p) { return HookedQuery(p) >= 0; });
    }
    bench_host::Uninstall();
    if (!filled) return Figures{};
  }
  return f;
}

std::string Cell(double ns) {
  char text[32];
  if (ns < 0) return "over-budget";
  std::snprintf(text, sizeof text, ns < 100 ? "%.1f" : "%.0f", ns);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SET_TRACE...\n", argv[0]);
    return 2;
  }
  std::printf("%-28s %8s %6s %9s %7s %9s | fill ns/path: %11s %11s %11s %11s | hit ns: %11s %11s %11s %11s"
              " | %10s\n",
              "set", "paths", "chains", "per_chain", "longest", "walked", "lm", "std", "absl", "HookedQuery",
              "lm", "std", "absl", "HookedQuery", "remembered");
  for (int a = 1; a < argc; ++a) {
    const TracePaths trace = ReadTracePaths(argv[a]);
    const std::vector<std::string>& set = trace.failed_lookups;
    std::vector<const char*> paths;
    for (const std::string& p : set) paths.push_back(p.c_str());
    const ChainStats chains = ChainStatsOf(set);
    const Figures lm = MeasureTable<LmTable>(paths);
    const Figures std_map = MeasureTable<StdTable>(paths);
    const Figures absl = MeasureTable<AbslTable>(paths);
    double remembered = 0;
    const Figures query = MeasureQueryWrapper(paths, &remembered);
    std::string name = argv[a];
    name = name.substr(name.find_last_of('/') + 1);
    std::printf("%-28s %8zu %6u %9.2f %7u %9.2f | %26s %11s %11s %11s | %19s %11s %11s %11s | %9.1f%%\n",
                name.c_str(),
                set.size(), chains.used, chains.PerUsedChain(), chains.longest, chains.walked_on_hit,
                Cell(lm.fill_ns).c_str(), Cell(std_map.fill_ns).c_str(), Cell(absl.fill_ns).c_str(),
                Cell(query.fill_ns).c_str(), Cell(lm.hit_ns).c_str(), Cell(std_map.hit_ns).c_str(),
                Cell(absl.hit_ns).c_str(), Cell(query.hit_ns).c_str(), 100.0 * remembered);
    std::fflush(stdout);
  }
  return 0;
}
