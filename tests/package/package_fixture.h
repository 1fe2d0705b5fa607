// Shared pieces of the package tests: where the modules are, the host's package loader with
// the plug-in module, and readings of the stand-in runtime's package side.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "host/loader/package_loader.h"
#include "host/runtime/package_control.h"
#include "tests/package/expected.h"

// The folder of the test program, where the stand-in host's modules and the plug-in are.
std::string ModuleDir();
std::string PluginPath();

// An exported routine of the module, or a test failure when it is missing.
template <class F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(module, name));
}

typedef void(LM_REGISTER* TRoutine)();
typedef const PackageInfoTable*(LM_REGISTER* TGetTable)();

std::string MainInitializationName();    // "@Quillmere_main@initialization$qqrv"
std::string MainFinalizationName();      // "@Quillmere_main@Finalization$qqrv"

std::vector<LmPackageCall> PackageCalls();
std::vector<LmUnitEvent> UnitEvents();
// The host units of the unit table whose run-once counters are not back at 0, or whose
// start-ups and shut-downs did not pair up.
std::vector<std::string> UnbalancedHostUnits();
int64_t LiveBlocks();

// Copies a file; removes the copy again when it goes out of scope.
class FileCopy {
public:
  FileCopy(const std::string& from, const std::string& to);
  ~FileCopy();
  const std::string& path() const { return to_; }

private:
  std::string to_;
};
