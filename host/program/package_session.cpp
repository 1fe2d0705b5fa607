#include "host/program/package_session.h"

#include <ostream>

#include "host/loader/package_loader.h"
#include "host/program/os_watch.h"
#include "host/runtime/runtime_control.h"
#include "host/toolsapi/toolsapi_control.h"

namespace lmhost {
namespace {

// The stand-ins' controls that a session reads, found by name in the loaded modules.
struct SessionControls {
  void (*MemoryStats)(LmMemoryStats*) = nullptr;
  void (*ServicesStats)(LmServicesStats*) = nullptr;
  int32_t (*Broadcast)(LmNotifierCall*) = nullptr;
};

template <class F>
bool Find(const char* module, const char* name, F& slot) {
  HMODULE m = GetModuleHandleA(module);
  slot = m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
  return slot != nullptr;
}

bool FindControls(int version, SessionControls* c) {
  const std::string runtime = RuntimeModuleName(version);
  const std::string toolsapi = version == 50 ? runtime : "designide60.bpl";
  return Find(runtime.c_str(), "LmRuntimeMemoryStats", c->MemoryStats) &&
         Find(toolsapi.c_str(), "LmServicesGetStats", c->ServicesStats) &&
         Find(toolsapi.c_str(), "LmServicesBroadcast", c->Broadcast);
}

int64_t HostEntryCalls(const HostEnvironment& host, int entry) {
  LmEntryStats stats;
  host.core().EntryStats(entry, &stats);
  return stats.calls;
}

const int32_t kBeforeCompile = 9;
const int32_t kAfterCompile = 10;

bool Notify(const SessionControls& c, int32_t operation, const char* what, std::ostream& out) {
  LmNotifierCall call;
  call.operation = operation;
  const int32_t reached = c.Broadcast(&call);
  out << what << " notification: " << reached << " notifier(s)\n";
  return call.stack_delta == 0;
}

}  // namespace

std::string PluginModuleName(int version) {
  return version == 50 ? "Quillmere50.bpl" : "Quillmere60.bpl";
}

int RunPackageSession(HostEnvironment& host, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) {
  std::string module = host.options().folder + PluginModuleName(host.options().version);
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--module" && i + 1 < args.size()) {
      module = args[++i];
    } else {
      paths.push_back(args[i]);
    }
  }
  SessionControls controls;
  if (!FindControls(host.options().version, &controls)) {
    err << "lmhost: the stand-in runtime or extension interface lacks its controls\n";
    return 1;
  }

  FileAttributeWatch attributes;
  MessageBoxWatch boxes;
  size_t messages = 0;
  PackageInstruments instruments;
  instruments.attach = [&](HMODULE m) {
    attributes.Attach(m);
    boxes.Attach(m);
  };
  instruments.detach = [&](HMODULE) { messages = boxes.calls().size(); };

  PackageLoader loader;
  LoadResult loaded = loader.Load(module, instruments);
  if (loaded.status != LoadStatus::kLoaded) {
    err << "lmhost: " << module << ": " << ToString(loaded.status) << " " << loaded.detail;
    if (loaded.error != 0) err << " (error 0x" << std::hex << loaded.error << std::dec << ")";
    err << "\n";
    return 1;
  }
  const PackageInfo& info = loaded.package->info;
  out << "loaded " << module << ": flags 0x" << std::hex << info.flags << std::dec << ", "
      << info.contains.size() << " units, requires";
  for (const std::string& r : info.requires_packages) out << " " << r;
  out << "\ncompiler on the plug-in's record: "
      << (host.compiler().CurrentRecord() != host.core().HostRecord() ? "yes" : "no") << "\n";

  bool balanced = Notify(controls, kBeforeCompile, "before-compile", out);
  for (const std::string& path : paths) {
    for (int entry : {0, 6}) {
      for (int round = 1; round <= 2; ++round) {
        Int32 result = 0;
        const int64_t queries = attributes.queries();
        const int64_t asked = HostEntryCalls(host, entry);
        host.CompilerCall(entry, path.c_str(), &result);
        out << "entry " << entry << " " << path << " -> " << result << "  (OS queries "
            << attributes.queries() - queries << ", host calls "
            << HostEntryCalls(host, entry) - asked << ")\n";
      }
    }
  }
  balanced = Notify(controls, kAfterCompile, "after-compile", out) && balanced;

  UnloadResult unloaded = loader.Unload(loaded.package);
  if (unloaded.status != UnloadStatus::kUnloaded) {
    err << "lmhost: " << module << ": " << ToString(unloaded.status) << " (error 0x" << std::hex
        << unloaded.error << std::dec << ")\n";
    return 1;
  }
  LmMemoryStats memory;
  controls.MemoryStats(&memory);
  LmServicesStats services;
  controls.ServicesStats(&services);
  out << "unloaded; message boxes " << messages << ", notifiers registered "
      << services.registrations << " removed " << services.removals << ", live blocks "
      << memory.live_blocks << ", compiler on the host's record: "
      << (host.compiler().CurrentRecord() == host.core().HostRecord() ? "yes" : "no") << "\n";
  const bool clean = balanced && memory.live_blocks == 0 && services.registered == 0 &&
                     host.compiler().CurrentRecord() == host.core().HostRecord();
  return clean ? 0 : 1;
}

}  // namespace lmhost
