// The stand-in host as one object: loads a version folder's stand-in modules in the order
// the host has them (runtime, class library, extension interface, core, compiler), starts
// the compiler on the host's own record as the host does, gives access to the stand-ins'
// controls, loads further modules (the plug-in, test modules) and unloads everything again,
// plug-ins first, when it goes away.
//
// Invariant: while the object lives, every module it loaded stays loaded, and the control
// tables point into them. The core module is always loaded before any plug-in, because the
// plug-in only looks it up among the loaded modules.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "host/compiler/compiler_control.h"
#include "host/core/core_control.h"

namespace lmhost {

struct CompilerControls {
  LmCompilerCurrentRecordFn CurrentRecord = nullptr;
  LmCompilerInitCallsFn InitCalls = nullptr;
  LmCompilerInitArgumentFn InitArgument = nullptr;
  LmCompilerResetLogFn ResetLog = nullptr;
  LmCompilerCallFn Call = nullptr;
};

struct CoreControls {
  LmCoreHostRecordFn HostRecord = nullptr;
  LmCoreEntryStatsFn EntryStats = nullptr;
  LmCoreResetStatsFn ResetStats = nullptr;
  LmCoreSetEntryFn SetEntry = nullptr;
  LmCoreRaiseOnNextCallFn RaiseOnNextCall = nullptr;
  LmCoreSetInitCodeFn SetInitCode = nullptr;
  LmCoreRestoreInitCodeFn RestoreInitCode = nullptr;
};

struct HostOptions {
  std::string folder;       // the version folder; empty: the running program's folder
  int version = 60;         // 60 or 50
  std::string core_folder;  // where the core module is taken from; empty: `folder`
};

// The file names of one host version's modules.
std::string CoreModuleName(int version);
std::string RuntimeModuleName(int version);
// The folder of the running program, with a trailing backslash.
std::string ProgramFolder();

class HostEnvironment {
public:
  // Loads the stand-ins; throws std::runtime_error naming the module that failed.
  explicit HostEnvironment(const HostOptions& options);
  ~HostEnvironment();
  HostEnvironment(const HostEnvironment&) = delete;
  HostEnvironment& operator=(const HostEnvironment&) = delete;

  // Loads a further module (by file name in the version folder, or a full path); it is
  // unloaded before the stand-ins. Throws std::runtime_error when it cannot be loaded.
  HMODULE LoadModule(const std::string& file);
  // Unloads a module loaded with LoadModule before the environment goes.
  void UnloadModule(HMODULE module);

  // The address of CPPCompilerInit in the loaded core module, or null when it has none.
  void* CompilerInitAddress() const;
  // Makes one compiler call through entry `entry` of the compiler's current record; false
  // when the compiler has no such entry to call.
  bool CompilerCall(int entry, const char* path, Int32* result) const;

  const CompilerControls& compiler() const { return compiler_; }
  const CoreControls& core() const { return core_; }
  HMODULE core_module() const { return core_module_; }
  const HostOptions& options() const { return options_; }

private:
  HMODULE LoadFrom(const std::string& path, bool required);
  void StartCompilerOnHostRecord();

  HostOptions options_;
  std::vector<HMODULE> standins_;  // in load order
  std::vector<HMODULE> modules_;   // further modules, in load order
  HMODULE core_module_ = nullptr;
  CompilerControls compiler_;
  CoreControls core_;
};

}  // namespace lmhost
