// lmhits: the time of one remembered answer of each of the plug-in's wrappers, in the real
// module under wine. Loads the plug-in through the host's package loader, sends the
// before-compile notification, asks every failed lookup of the trace once through entry 0 and
// every queried path once through entry 6 of the record the compiler now holds (the plug-in's
// own), so that each is remembered; then times ROUNDS rounds of asking all of them again,
// calling the two wrappers straight from that record. A remembered answer must not reach the
// host and must be the answer first given: the host's call counters are compared and every
// answer checked, and the program fails when either is off. Also times the same loop over an empty function of the same shape, so that the
// loop's own cost can be told apart, and then the host's own entries 0 and 6 on the same
// paths, as the compiler would call them without the plug-in.
//
// Paths are taken as the trace spells them, with a leading '/' put on the drive Z: and '/'
// turned into '\' as the replay maps them (only their bytes matter here: a remembered
// answer never reaches the file system).
//
//   lmhits --plugin FILE [--rounds N] TRACE      (TRACE plain text)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "host/loader/package_loader.h"
#include "host/program/host_environment.h"
#include "host/replay/replay_trace.h"

namespace {

double Now() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string HostForm(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

int64_t HostCalls(const lmhost::HostEnvironment& host) {
  LmEntryStats lookup{}, query{};
  host.core().EntryStats(kLookupEntry, &lookup);
  host.core().EntryStats(kQueryEntry, &query);
  return lookup.calls + query.calls;
}

Int32 LM_STDCALL Nothing(const char* path) { return path != nullptr; }

// The fastest of three runs of `rounds` rounds over the paths, in ns per call.
double NsPerCall(TPathCallback entry, const std::vector<const char*>& paths, int rounds, Int32 expected,
                 bool* all_expected) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    size_t matched = 0;
    const double start = Now();
    for (int r = 0; r < rounds; ++r)
      for (const char* p : paths) {
        const Int32 answer = entry(p);
        matched += expected == 0 || answer == expected;
      }
    const double elapsed = Now() - start;
    *all_expected = *all_expected && matched == paths.size() * static_cast<size_t>(rounds);
    best = std::min(best, elapsed * 1e9 / (static_cast<double>(paths.size()) * rounds));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin, trace;
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (trace.empty()) {
      trace = a;
    } else {
      plugin.clear();
      break;
    }
  }
  if (plugin.empty() || trace.empty()) {
    std::cerr << "usage: lmhits --plugin FILE [--rounds N] TRACE\n";
    return 2;
  }
  std::string error;
  std::vector<TraceEvent> events;
  if (!ReadTrace(trace, &events, &error)) {
    std::cerr << "lmhits: " << error << "\n";
    return 1;
  }
  // The trace's distinct failed lookups (never queried) and queried paths, in host form.
  std::set<std::string> queried_set, seen;
  for (const TraceEvent& e : events)
    if (e.kind == 'Q') queried_set.insert(e.path);
  std::vector<std::string> failed, queried;
  for (const TraceEvent& e : events) {
    if ((e.kind != 'L' && e.kind != 'Q') || !seen.insert(std::string(1, e.kind) + e.path).second) continue;
    if (e.kind == 'Q') queried.push_back(HostForm(e.path));
    if (e.kind == 'L' && queried_set.count(e.path) == 0) failed.push_back(HostForm(e.path));
  }
  std::vector<const char*> failed_paths, queried_paths;
  for (const std::string& p : failed) failed_paths.push_back(p.c_str());
  for (const std::string& p : queried) queried_paths.push_back(p.c_str());

  try {
    lmhost::HostOptions options;
    options.version = LM_HOST_VERSION;
    lmhost::HostEnvironment host(options);
    PackageLoader loader;
    const LoadResult loaded = loader.Load(plugin, PackageInstruments{});
    if (loaded.status != LoadStatus::kLoaded) {
      std::cerr << "lmhits: cannot load " << plugin << ": " << ToString(loaded.status) << "\n";
      return 1;
    }
    const TCppCallbacks* record = host.compiler().CurrentRecord();
    if (record == nullptr || record == host.core().HostRecord()) {
      std::cerr << "lmhits: the plug-in did not interpose the compiler's record\n";
      return 1;
    }
    const TPathCallback lookup = PathEntry(record, kLookupEntry);
    const TPathCallback query = PathEntry(record, kQueryEntry);
    for (const char* p : failed_paths) lookup(p);
    std::vector<Int32> answers;
    for (const char* p : queried_paths) answers.push_back(query(p));

    const int64_t calls = HostCalls(host);
    bool expected = true;
    const double lookup_ns = failed_paths.empty() ? 0 : NsPerCall(lookup, failed_paths, rounds, -1, &expected);
    const double query_ns = queried_paths.empty() ? 0 : NsPerCall(query, queried_paths, rounds, 0, &expected);
    const double empty_ns = NsPerCall(&Nothing, queried_paths.empty() ? failed_paths : queried_paths, rounds, 0,
                                      &expected);
    for (size_t i = 0; i < queried_paths.size(); ++i) expected = expected && query(queried_paths[i]) == answers[i];
    const bool quiet = HostCalls(host) == calls;
    const int64_t hit_calls = HostCalls(host) - calls;
    // What the compiler would pay without the plug-in: the host's own entries, called from
    // the host's record on the same paths, one round (each call reaches the file system).
    const TCppCallbacks* own = host.core().HostRecord();
    bool ignored = true;
    const double host_lookup_ns =
        failed_paths.empty() ? 0 : NsPerCall(PathEntry(own, kLookupEntry), failed_paths, 1, 0, &ignored);
    const double host_query_ns =
        queried_paths.empty() ? 0 : NsPerCall(PathEntry(own, kQueryEntry), queried_paths, 1, 0, &ignored);
    loader.Unload(loaded.package);

    std::printf("remembered answers of the module's wrappers (fastest of 3 runs of %d rounds)\n", rounds);
    std::printf("  HookedLookup hit: %8.1f ns  over %zu failed lookups\n", lookup_ns, failed_paths.size());
    std::printf("  HookedQuery hit:  %8.1f ns  over %zu queried paths\n", query_ns, queried_paths.size());
    std::printf("  the same loop over an empty function: %.1f ns\n", empty_ns);
    std::printf("  host calls during the hits: %lld\n", static_cast<long long>(hit_calls));
    std::printf("the host's own entries on the same paths (fastest of 3 runs of 1 round)\n");
    std::printf("  entry 0: %10.1f ns   entry 6: %10.1f ns\n", host_lookup_ns, host_query_ns);
    if (!quiet || !expected) {
      std::cerr << "lmhits: a remembered answer " << (quiet ? "was wrong" : "called the host") << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "lmhits: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
