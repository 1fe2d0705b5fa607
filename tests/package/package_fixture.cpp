#include "tests/package/package_fixture.h"

#include <gtest/gtest.h>

std::string ModuleDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/"));
}

std::string PluginPath() { return ModuleDir() + "\\" + Expected().module_file; }

std::string MainInitializationName() { return "@Quillmere_main@initialization$qqrv"; }
std::string MainFinalizationName() { return "@Quillmere_main@Finalization$qqrv"; }

std::vector<LmPackageCall> PackageCalls() {
  std::vector<LmPackageCall> calls(LmRuntimePackageCalls(nullptr, 0));
  LmRuntimePackageCalls(calls.data(), static_cast<int32_t>(calls.size()));
  return calls;
}

std::vector<LmUnitEvent> UnitEvents() {
  std::vector<LmUnitEvent> events(LmRuntimeUnitEvents(nullptr, 0));
  LmRuntimeUnitEvents(events.data(), static_cast<int32_t>(events.size()));
  return events;
}

std::vector<std::string> UnbalancedHostUnits() {
  std::vector<std::string> out;
  for (const std::string& unit : Expected().host_units) {
    LmUnitState state{};
    if (LmRuntimeUnitState(unit.c_str(), &state) && (state.counter != 0 || state.starts != state.stops))
      out.push_back(unit);
  }
  return out;
}

int64_t LiveBlocks() {
  LmMemoryStats stats;
  LmRuntimeMemoryStats(&stats);
  return stats.live_blocks;
}

FileCopy::FileCopy(const std::string& from, const std::string& to) : to_(to) {
  EXPECT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from << " -> " << to;
}

FileCopy::~FileCopy() { DeleteFileA(to_.c_str()); }
