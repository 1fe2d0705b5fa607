// The plug-in module in the stand-in host, driven the way the host drives it: the host's
// modules loaded and the compiler started on the host's own record, then the module loaded
// through the package loader (start-up), compiles made of the two compile notifications
// around compiler calls through entries 0 and 6, and the module unloaded (shut-down). Every
// step reports the structured exception that came out of it, so that fault tests can make
// any step fail and see what it left behind. Message boxes of the module are recorded,
// never shown.
//
// Invariant: at most one plug-in module is loaded at a time, and the watches attached to
// it are gone before it is freed.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/loader/package_loader.h"
#include "host/program/host_environment.h"
#include "host/program/os_watch.h"
#include "host/runtime/runtime_control.h"
#include "host/toolsapi/toolsapi_control.h"

namespace reliability {

// The message box's text for a core routine the plug-in does not accept, written out.
#if LM_HOST_VERSION == 60
inline const char kUnexpectedText[] =
    "Lorrimond could not be installed because the "
    "Symbol'@Cominout@CPPCompilerInit$qqrpqqsr22Cominout@TCppCallbacks$v' was found in "
    "coreide60.bpl but not in the expected form";
#else
inline const char kUnexpectedText[] =
    "Lorrimond could not be installed because the "
    "Symbol'@Cominout@CPPCompilerInit$qqrpqqsr22Cominout@TCppCallbacks$v' was found in "
    "coride50.bpl but not in the expected form";
#endif

const int32_t kBeforeCompile = 9;  // the notifier operations, in the method table's order
const int32_t kAfterCompile = 10;

// The plug-in file of this host version, beside the running program.
std::string PluginFile();

LmMemoryStats MemoryStats();
LmServicesStats ServicesStats();

class PluginHost {
public:
  PluginHost();
  ~PluginHost();

  // Start-up: the package loader loads the module and calls Initialize. `extra` is attached
  // to the module after the message box watch, and detached before it.
  LoadResult Load(const PackageInstruments& extra = PackageInstruments());
  // The same from another copy of the module; `extra` is attached after the host's own
  // watches and detached before them.
  LoadResult Load(const std::wstring& path, const PackageInstruments& extra = {});
  // Shut-down: Finalize, then the module is freed (it stays loaded when Finalize raised).
  UnloadResult Unload();
  bool loaded() const { return package_ != nullptr; }

  // One notification to every registered notifier; 0 or the code it raised.
  uint32_t Notify(int32_t operation);
  // One compiler call through the compiler's current record; 0 or the code it raised.
  uint32_t CompilerCall(int entry, const std::string& path, Int32* result = nullptr);

  // Empties the logs that the stand-ins keep of package calls, unit start-ups and record
  // hand-overs, which grow with every load (their counters of live state stay).
  void ForgetStandInLogs();

  // True when the compiler makes its calls through the host's own record.
  bool CompilerOnHostRecord() const;
  // The message boxes of the module loaded last (kept after it is freed).
  std::vector<lmhost::MessageBoxCall> message_boxes() const;

  lmhost::HostEnvironment& env() { return *env_; }

private:
  std::unique_ptr<lmhost::HostEnvironment> env_;
  PackageLoader loader_;
  LoadedPackage* package_ = nullptr;
  std::unique_ptr<lmhost::MessageBoxWatch> boxes_;  // while a module is loaded
  std::vector<lmhost::MessageBoxCall> boxes_seen_;   // what it had seen, once it is gone
};

}  // namespace reliability
