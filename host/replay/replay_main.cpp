// lmreplay: the in-wine half of tools/replay. Replays a trace (plain text, paths already in
// the host's form) through the stand-in host three ways and writes what it measured as JSON:
//
//   without  the host alone: every L event is a compiler call of entry 0, every Q of entry 6,
//            through the compiler's current record (the host's own);
//   with     the plug-in loaded through the host's package loader: the same compiler calls
//            now reach its wrappers; B and A are sent to the registered IDE notifiers as the
//            host's before- and after-compile notifications;
//   ideal    exactly the host calls and attribute queries the plug-in made, made directly,
//            and nothing else: every remembered answer free.
//
// A first, untimed pass of each way counts (host calls from the core's entry counters,
// attribute queries from a watch on the plug-in's import slot, cache size from the runtime's
// memory manager) and records, per event, whether the plug-in called the host or the OS;
// then the timed repetitions follow. Progress goes to stderr.
//
//   lmreplay --plugin FILE [--reps N] [--points N] [--out FILE] TRACE
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/loader/package_loader.h"
#include "host/program/host_environment.h"
#include "host/program/os_watch.h"
#include "host/replay/replay_trace.h"
#include "host/runtime/runtime_control.h"

namespace {

struct Options {
  std::string trace;
  std::string plugin;
  std::string out;
  int reps = 5;
  int points = 400;  // samples of the accumulated host calls, for the chart
};

// The controls the replay takes from the stand-in modules at run time.
struct HostControls {
  void (*memory_stats)(LmMemoryStats*) = nullptr;
  int32_t (*broadcast)(void* call) = nullptr;
};

// One notifier call as the extension interface's stand-in sends it (operation 9 =
// BeforeCompile with a project reference and a cancel flag's address, 10 = AfterCompile
// with the success flag).
struct NotifierCall {
  int32_t operation;
  uint32_t args[3];
  uint32_t result;
  int32_t stack_delta;
};

struct Sample {
  size_t event;
  int64_t host_calls;
};

struct WayResult {
  int64_t host_calls = 0;
  int64_t os_queries = 0;
  std::vector<double> wall_s;
  std::vector<Sample> samples;
  int64_t peak_entries = 0;
  int64_t peak_bytes = 0;
};

double Now() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int64_t HostCalls(const lmhost::HostEnvironment& host) {
  LmEntryStats lookup{}, query{};
  host.core().EntryStats(kLookupEntry, &lookup);
  host.core().EntryStats(kQueryEntry, &query);
  return lookup.calls + query.calls;
}

template <class F>
void Resolve(const char* module, const char* name, F& slot) {
  HMODULE handle = GetModuleHandleA(module);
  slot = handle ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(handle, name))) : nullptr;
}

HostControls ResolveControls(int version) {
  HostControls controls;
  Resolve(lmhost::RuntimeModuleName(version).c_str(), "LmRuntimeMemoryStats", controls.memory_stats);
  Resolve(version == 50 ? "Vcl50.bpl" : "designide60.bpl", "LmServicesBroadcast", controls.broadcast);
  return controls;
}

void Notify(const HostControls& controls, char kind) {
  if (controls.broadcast == nullptr) return;
  Byte cancel = 0;
  NotifierCall call{};
  if (kind == 'B') {
    call.operation = 9;
    call.args[0] = 0;  // no project reference
    call.args[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&cancel));
  } else {
    call.operation = 10;
    call.args[0] = 1;  // succeeded
  }
  controls.broadcast(&call);
}

// Plays one event as the compiler and the host make it.
void Play(const lmhost::HostEnvironment& host, const HostControls& controls, const TraceEvent& e) {
  Int32 result = 0;
  switch (e.kind) {
    case 'L': host.CompilerCall(kLookupEntry, e.path.c_str(), &result); break;
    case 'Q': host.CompilerCall(kQueryEntry, e.path.c_str(), &result); break;
    default: Notify(controls, e.kind); break;
  }
}

// Traces this long get a progress line; shorter ones replay in a few seconds.
const size_t kLongTrace = 100000;

class Progress {
public:
  Progress(const char* what, size_t total) : what_(what), total_(total) {}
  void At(size_t done) {
    if (total_ < kLongTrace) return;
    const int percent = static_cast<int>(done * 100 / total_) / 10 * 10;
    if (percent != shown_) {
      shown_ = percent;
      std::fprintf(stderr, "\rreplay: counting, %s: %3d%%", what_, percent);
      if (done == total_) std::fprintf(stderr, "\n");
    }
  }

private:
  const char* what_;
  size_t total_;
  int shown_ = -1;
};

// The counting pass: per event, whether the host was called and whether the OS was asked.
struct EventCosts {
  std::vector<uint8_t> host_called;
  std::vector<uint8_t> os_queried;
};

size_t SampleEvery(const Options& options, size_t events) {
  return std::max<size_t>(1, events / static_cast<size_t>(std::max(1, options.points)));
}

WayResult CountPass(const lmhost::HostEnvironment& host, const HostControls& controls,
                    const std::vector<TraceEvent>& events, const Options& options,
                    const lmhost::FileAttributeWatch* watch, EventCosts* costs, const char* what) {
  WayResult result;
  host.core().ResetStats();
  const int64_t os_before = watch ? watch->queries() : 0;
  LmMemoryStats base{};
  if (controls.memory_stats) controls.memory_stats(&base);
  const size_t every = SampleEvery(options, events.size());
  Progress progress(what, events.size());
  result.samples.push_back({0, 0});
  for (size_t i = 0; i < events.size(); ++i) {
    const int64_t calls = costs ? HostCalls(host) : 0;
    const int64_t queries = costs && watch ? watch->queries() : 0;
    Play(host, controls, events[i]);
    if (costs) {
      costs->host_called.push_back(HostCalls(host) != calls);
      costs->os_queried.push_back(watch && watch->queries() != queries);
      if (controls.memory_stats) {
        LmMemoryStats now{};
        controls.memory_stats(&now);
        result.peak_entries = std::max(result.peak_entries, now.live_blocks - base.live_blocks);
        result.peak_bytes = std::max(result.peak_bytes, now.live_bytes - base.live_bytes);
      }
    }
    if ((i + 1) % every == 0 || i + 1 == events.size()) result.samples.push_back({i + 1, HostCalls(host)});
    progress.At(i + 1);
  }
  result.host_calls = HostCalls(host);
  result.os_queries = watch ? watch->queries() - os_before : 0;
  return result;
}

double TimedPass(const lmhost::HostEnvironment& host, const HostControls& controls,
                 const std::vector<TraceEvent>& events) {
  const double start = Now();
  for (const TraceEvent& e : events) Play(host, controls, e);
  return Now() - start;
}

// The ideal: the host's own entries called directly, and the attribute queries made
// directly, for exactly the events where the plug-in made them.
struct IdealCall {
  const char* path;
  TPathCallback host_entry;  // null: no host call
  bool os_query;
};

std::vector<IdealCall> IdealCalls(const lmhost::HostEnvironment& host, const std::vector<TraceEvent>& events,
                                  const EventCosts& costs) {
  const TCppCallbacks* record = host.core().HostRecord();
  std::vector<IdealCall> calls;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!costs.host_called[i] && !costs.os_queried[i]) continue;
    const UInt32 entry = events[i].kind == 'L' ? kLookupEntry : kQueryEntry;
    calls.push_back({events[i].path.c_str(), costs.host_called[i] ? PathEntry(record, entry) : nullptr,
                     costs.os_queried[i] != 0});
  }
  return calls;
}

double IdealPass(const std::vector<IdealCall>& calls) {
  const double start = Now();
  for (const IdealCall& c : calls) {
    if (c.os_query) GetFileAttributesA(c.path);
    if (c.host_entry) c.host_entry(c.path);
  }
  return Now() - start;
}

WayResult IdealCount(const lmhost::HostEnvironment& host, const std::vector<IdealCall>& calls) {
  WayResult result;
  host.core().ResetStats();
  for (const IdealCall& c : calls) {
    if (c.os_query) ++result.os_queries;
    if (c.host_entry) c.host_entry(c.path);
  }
  result.host_calls = HostCalls(host);
  return result;
}

void WriteWay(std::ostream& out, const char* name, const WayResult& way, bool with_cache) {
  out << "  \"" << name << "\": {\"host_calls\": " << way.host_calls << ", \"os_queries\": " << way.os_queries
      << ", \"wall_s_runs\": [";
  for (size_t i = 0; i < way.wall_s.size(); ++i) out << (i ? ", " : "") << way.wall_s[i];
  out << "]";
  if (with_cache) out << ", \"cache_peak_entries\": " << way.peak_entries << ", \"cache_peak_bytes\": " << way.peak_bytes;
  out << ", \"samples\": [";
  for (size_t i = 0; i < way.samples.size(); ++i)
    out << (i ? ", " : "") << "[" << way.samples[i].event << ", " << way.samples[i].host_calls << "]";
  out << "]}";
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* to) {
      if (i + 1 >= argc) return false;
      *to = argv[++i];
      return true;
    };
    std::string number;
    if (a == "--plugin") {
      if (!value(&options->plugin)) return false;
    } else if (a == "--out") {
      if (!value(&options->out)) return false;
    } else if (a == "--reps" || a == "--points") {
      if (!value(&number)) return false;
      (a == "--reps" ? options->reps : options->points) = std::max(1, std::atoi(number.c_str()));
    } else if (options->trace.empty()) {
      options->trace = a;
    } else {
      return false;
    }
  }
  return !options->trace.empty() && !options->plugin.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::cerr << "usage: lmreplay --plugin FILE [--reps N] [--points N] [--out FILE] TRACE\n";
    return 2;
  }
  std::string error;
  std::vector<TraceEvent> events;
  if (!ReadTrace(options.trace, &events, &error)) {
    std::cerr << "lmreplay: " << error << "\n";
    return 1;
  }
  try {
    lmhost::HostOptions host_options;
    host_options.version = LM_HOST_VERSION;
    lmhost::HostEnvironment host(host_options);
    const HostControls controls = ResolveControls(LM_HOST_VERSION);

    WayResult without = CountPass(host, controls, events, options, nullptr, nullptr, "host alone");
    for (int r = 0; r < options.reps; ++r) without.wall_s.push_back(TimedPass(host, controls, events));

    // The watch counts the plug-in's attribute queries in the counting pass only: it keeps
    // every path it sees, which the timed passes must not pay for, so it goes (and the
    // import slot is the OS's again) before them.
    std::optional<lmhost::FileAttributeWatch> watch(std::in_place);
    PackageLoader loader;
    PackageInstruments instruments;
    instruments.attach = [&](HMODULE module) { watch->Attach(module); };
    LoadResult loaded = loader.Load(options.plugin, instruments);
    if (loaded.status != LoadStatus::kLoaded) {
      std::cerr << "lmreplay: cannot load " << options.plugin << ": " << ToString(loaded.status) << " "
                << loaded.detail << "\n";
      return 1;
    }
    EventCosts costs;
    WayResult with = CountPass(host, controls, events, options, &*watch, &costs, "with the plug-in");
    watch.reset();
    const std::vector<IdealCall> ideal_calls = IdealCalls(host, events, costs);
    WayResult ideal = IdealCount(host, ideal_calls);
    // Interleaved, so that a drift of the machine's speed touches both alike.
    for (int r = 0; r < options.reps; ++r) {
      with.wall_s.push_back(TimedPass(host, controls, events));
      ideal.wall_s.push_back(IdealPass(ideal_calls));
      if (events.size() >= kLongTrace) {
        std::fprintf(stderr, "\rreplay: timed repetition %d of %d", r + 1, options.reps);
        if (r + 1 == options.reps) std::fprintf(stderr, "\n");
      }
    }
    const UnloadResult unloaded = loader.Unload(loaded.package);
    if (unloaded.status != UnloadStatus::kUnloaded) {
      std::cerr << "lmreplay: unloading the plug-in: " << ToString(unloaded.status) << "\n";
      return 1;
    }

    std::ostringstream json;
    json << "{\n  \"version\": " << LM_HOST_VERSION << ", \"events\": " << events.size()
         << ", \"notifications\": " << (controls.broadcast ? "true" : "false") << ",\n";
    WriteWay(json, "without", without, false);
    json << ",\n";
    WriteWay(json, "with", with, true);
    json << ",\n";
    WriteWay(json, "ideal", ideal, false);
    json << "\n}\n";
    if (options.out.empty()) {
      std::cout << json.str();
    } else {
      std::ofstream(options.out, std::ios::binary) << json.str();
    }
  } catch (const std::exception& e) {
    std::cerr << "lmreplay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
