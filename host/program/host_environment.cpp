#include "host/program/host_environment.h"

#include <algorithm>
#include <stdexcept>

#include "abi/host_routines.h"

namespace lmhost {
namespace {

template <class F>
void Resolve(HMODULE module, const char* name, F& slot) {
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (slot == nullptr) throw std::runtime_error(std::string("stand-in control missing: ") + name);
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

bool IsFullPath(const std::string& file) {
  return file.find_first_of("\\/") != std::string::npos;
}

}  // namespace

std::string CoreModuleName(int version) { return version == 50 ? "coride50.bpl" : "coreide60.bpl"; }
std::string RuntimeModuleName(int version) { return version == 50 ? "Vcl50.bpl" : "rtl60.bpl"; }

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

HostEnvironment::HostEnvironment(const HostOptions& options) : options_(options) {
  if (options_.folder.empty()) options_.folder = ProgramFolder();
  options_.folder = WithSlash(options_.folder);
  const std::string core_folder =
      options_.core_folder.empty() ? options_.folder : WithSlash(options_.core_folder);
  try {
    LoadFrom(options_.folder + RuntimeModuleName(options_.version), true);
    if (options_.version == 60) {
      LoadFrom(options_.folder + "vcl60.bpl", false);
      LoadFrom(options_.folder + "designide60.bpl", false);
    }
    core_module_ = LoadFrom(core_folder + CoreModuleName(options_.version), true);
    HMODULE compiler = LoadFrom(options_.folder + "bccide.dll", true);

    Resolve(compiler, LM_COMPILER_CURRENT_RECORD, compiler_.CurrentRecord);
    Resolve(compiler, LM_COMPILER_INIT_CALLS, compiler_.InitCalls);
    Resolve(compiler, LM_COMPILER_INIT_ARGUMENT, compiler_.InitArgument);
    Resolve(compiler, LM_COMPILER_RESET_LOG, compiler_.ResetLog);
    Resolve(compiler, LM_COMPILER_CALL, compiler_.Call);
    Resolve(core_module_, LM_CORE_HOST_RECORD, core_.HostRecord);
    Resolve(core_module_, LM_CORE_ENTRY_STATS, core_.EntryStats);
    Resolve(core_module_, LM_CORE_RESET_STATS, core_.ResetStats);
    Resolve(core_module_, LM_CORE_SET_ENTRY, core_.SetEntry);
    Resolve(core_module_, LM_CORE_RAISE_ON_NEXT_CALL, core_.RaiseOnNextCall);
    Resolve(core_module_, LM_CORE_SET_INIT_CODE, core_.SetInitCode);
    Resolve(core_module_, LM_CORE_RESTORE_INIT_CODE, core_.RestoreInitCode);
    StartCompilerOnHostRecord();
  } catch (...) {
    for (auto it = standins_.rbegin(); it != standins_.rend(); ++it) FreeLibrary(*it);
    throw;
  }
}

HostEnvironment::~HostEnvironment() {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) FreeLibrary(*it);
  for (auto it = standins_.rbegin(); it != standins_.rend(); ++it) FreeLibrary(*it);
}

HMODULE HostEnvironment::LoadFrom(const std::string& path, bool required) {
  if (!required && GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  // Dependencies are looked for beside the module first, as the host finds its packages.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    throw std::runtime_error("cannot load " + path + " (error " + std::to_string(GetLastError()) + ")");
  }
  standins_.push_back(module);
  return module;
}

// The host hands its own record to the compiler when it starts, through CPPCompilerInit;
// a host without that routine gives the compiler its record directly.
void HostEnvironment::StartCompilerOnHostRecord() {
  HMODULE compiler = standins_.back();
  auto initialize = reinterpret_cast<TCppInitializeFn>(
      reinterpret_cast<void*>(GetProcAddress(compiler, LM_NAME_CPP_INITIALIZE)));
  if (initialize == nullptr) throw std::runtime_error("bccide.dll lacks " LM_NAME_CPP_INITIALIZE);
  auto init = reinterpret_cast<TCppCompilerInitFn>(CompilerInitAddress());
  if (init != nullptr) {
    init(initialize);
  } else {
    initialize(core_.HostRecord());
  }
}

HMODULE HostEnvironment::LoadModule(const std::string& file) {
  const std::string path = IsFullPath(file) ? file : options_.folder + file;
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    throw std::runtime_error("cannot load " + path + " (error " + std::to_string(GetLastError()) + ")");
  }
  modules_.push_back(module);
  return module;
}

void HostEnvironment::UnloadModule(HMODULE module) {
  auto it = std::find(modules_.begin(), modules_.end(), module);
  if (it == modules_.end()) return;
  modules_.erase(it);
  FreeLibrary(module);
}

void* HostEnvironment::CompilerInitAddress() const {
  return reinterpret_cast<void*>(GetProcAddress(core_module_, LM_NAME_CPP_COMPILER_INIT));
}

bool HostEnvironment::CompilerCall(int entry, const char* path, Int32* result) const {
  return compiler_.Call(entry, path, result);
}

}  // namespace lmhost
