// A long run of the plug-in module in one host process: the given number of cycles of load
// (start-up), a compile (the two notifications around lookups and queries of files, missing
// paths and a folder, each asked twice), and unload (shut-down). Every cycle must succeed
// and give the memory manager back every block; samples of the process's handle count and
// private bytes show whether anything else grows. Prints the samples and a summary, and
// exits non-zero when a cycle failed, a block was left, or handles or private bytes grew
// past the warm-up.
//
//   lm_soakNN.exe [cycles] [samples]      (defaults: 200 cycles, 10 samples)
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/reliability/plugin_host.h"

namespace {

using reliability::PluginHost;

struct Sample {
  long cycle;
  unsigned long handles;
  double private_kib;    // the process's private bytes (its commit charge)
  double committed_kib;  // committed private pages, counted region by region
  int64_t live_blocks;   // the memory manager's
};

// The handle count as the OS reports it. Where GetProcessHandleCount answers 0 (wine does
// not keep that count), the process's entries in the system's handle table are counted.
unsigned long HandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
  typedef LONG(WINAPI * QuerySystemFn)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QuerySystemFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  struct Entry {  // one handle of the system's handle table
    ULONG process;
    BYTE type, flags;
    USHORT value;
    void* object;
    ULONG access;
  };
  const ULONG kSystemHandleInformation = 16;
  const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  static std::vector<ULONG> buffer(1 << 16);
  ULONG length = 0;
  LONG status;
  while ((status = query(kSystemHandleInformation, buffer.data(), buffer.size() * sizeof(ULONG),
                         &length)) == kInfoLengthMismatch)
    buffer.resize(buffer.size() * 2);
  if (status != 0) return 0;
  const ULONG entries = buffer[0];
  const Entry* entry = reinterpret_cast<const Entry*>(&buffer[1]);
  unsigned long mine = 0;
  for (ULONG i = 0; i < entries; ++i) mine += entry[i].process == GetCurrentProcessId();
  return mine;
}

// Private bytes as the OS reports them; where PrivateUsage is 0 (wine), the commit charge
// in PagefileUsage, which is the same figure on Windows.
double PrivateKiB() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters))
    return 0;
  return (counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage) / 1024.0;
}

double CommittedPrivateKiB() {
  SIZE_T total = 0;
  MEMORY_BASIC_INFORMATION region;
  const char* at = nullptr;
  while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return total / 1024.0;
}

Sample Take(long cycle) {
  return Sample{cycle, HandleCount(), PrivateKiB(), CommittedPrivateKiB(),
                reliability::MemoryStats().live_blocks};
}

void Print(const Sample& s) {
  std::printf("%8ld %8lu %12.1f %14.1f %8lld\n", s.cycle, s.handles, s.private_kib, s.committed_kib,
              static_cast<long long>(s.live_blocks));
}

// A folder with a few headers, a missing name and a sub-folder, removed at the end.
struct Paths {
  Paths() {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    root = std::string(temp) + "lorrimond-soak-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(root.c_str(), nullptr);
    for (const char* name : {"a.h", "b.h", "c.hpp"}) {
      const std::string path = root + "\\" + name;
      HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      CloseHandle(f);
      files.push_back(path);
    }
    dir = root + "\\include";
    CreateDirectoryA(dir.c_str(), nullptr);
    all = files;
    all.push_back(root + "\\missing.h");
    all.push_back(dir);
  }
  ~Paths() {
    for (const std::string& f : files) DeleteFileA(f.c_str());
    RemoveDirectoryA(dir.c_str());
    RemoveDirectoryA(root.c_str());
  }
  std::string root, dir;
  std::vector<std::string> files, all;
};

// One cycle; an empty string when it went as it should, else what went wrong.
std::string Cycle(PluginHost& host, const Paths& paths, int64_t live_before) {
  const LoadResult load = host.Load();
  if (load.status != LoadStatus::kLoaded) return std::string("load: ") + ToString(load.status);
  if (host.CompilerOnHostRecord()) return "the compiler was not handed the plug-in's record";
  if (host.Notify(reliability::kBeforeCompile) != 0) return "before-compile notification raised";
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths.all) {
      if (host.CompilerCall(0, path) != 0 || host.CompilerCall(6, path) != 0) return "a compiler call raised";
    }
  }
  if (host.Notify(reliability::kAfterCompile) != 0) return "after-compile notification raised";
  const UnloadResult unload = host.Unload();
  if (unload.status != UnloadStatus::kUnloaded) return std::string("unload: ") + ToString(unload.status);
  if (!host.CompilerOnHostRecord()) return "the compiler was left on the plug-in's record";
  if (reliability::MemoryStats().live_blocks != live_before) return "memory blocks left after unload";
  // The stand-ins log every package call, unit start-up and record hand-over for tests; a
  // long run empties those logs, so that only what the plug-in keeps could grow.
  host.ForgetStandInLogs();
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const long cycles = argc > 1 ? std::atol(argv[1]) : 200;
  const long samples = argc > 2 ? std::atol(argv[2]) : 10;
  if (cycles < 10 || samples < 2) {
    std::fprintf(stderr, "usage: %s [cycles >= 10] [samples >= 2]\n", argv[0]);
    return 2;
  }
  PluginHost host;
  Paths paths;
  const int64_t live_before = reliability::MemoryStats().live_blocks;
  const long warmup = cycles / 10;
  const long every = cycles / samples;

  std::printf("%s, %ld cycles of load, compile, unload\n", reliability::PluginFile().c_str(), cycles);
  std::printf("%8s %8s %12s %14s %8s\n", "cycle", "handles", "private KiB", "committed KiB", "blocks");
  std::vector<Sample> taken = {Take(0)};
  Print(taken.back());
  Sample at_warmup{};
  const int64_t allocations_before = reliability::MemoryStats().allocations;
  const DWORD start = GetTickCount();
  for (long i = 1; i <= cycles; ++i) {
    const std::string failure = Cycle(host, paths, live_before);
    if (!failure.empty()) {
      std::printf("cycle %ld failed: %s\n", i, failure.c_str());
      return 1;
    }
    if (i == warmup) at_warmup = Take(i);
    if (i % every == 0 || i == cycles) {
      taken.push_back(Take(i));
      Print(taken.back());
    }
  }
  const double seconds = (GetTickCount() - start) / 1000.0;
  const LmMemoryStats memory = reliability::MemoryStats();
  const Sample& last = taken.back();

  // Flat: past the warm-up, no handle more, and private bytes within one 64 KiB allocation
  // granule plus 16 bytes a cycle (far below any per-cycle leak of a block or a handle).
  const long measured = cycles - warmup;
  const long handle_growth = static_cast<long>(last.handles) - static_cast<long>(at_warmup.handles);
  const double kib_growth = last.private_kib - at_warmup.private_kib;
  const double committed_growth = last.committed_kib - at_warmup.committed_kib;
  const double allowed_kib = 64.0 + 16.0 * measured / 1024.0;
  const bool handles_flat = handle_growth <= 0;
  const bool bytes_flat = kib_growth <= allowed_kib && committed_growth <= allowed_kib;
  const bool blocks_back = last.live_blocks == live_before && memory.bad_frees == 0;
  std::printf("%ld cycles in %.1f s (%.2f ms a cycle); memory manager: %.1f allocations a cycle, "
              "peak %lld bytes live, %lld bad frees\n",
              cycles, seconds, 1000.0 * seconds / cycles,
              static_cast<double>(memory.allocations - allocations_before) / cycles,
              static_cast<long long>(memory.peak_bytes), static_cast<long long>(memory.bad_frees));
  std::printf("after the warm-up (cycle %ld): handles %+ld, private %+.1f KiB, committed %+.1f KiB "
              "(%.1f bytes a cycle), memory manager blocks %lld -> %lld\n",
              warmup, handle_growth, kib_growth, committed_growth, 1024.0 * kib_growth / measured,
              static_cast<long long>(live_before), static_cast<long long>(last.live_blocks));
  const bool ok = handles_flat && bytes_flat && blocks_back;
  std::printf("%s\n", ok ? "flat" : "NOT FLAT");
  return ok ? 0 : 1;
}
