#include "host/loader/package_loader.h"

#include <algorithm>
#include <cctype>

#include "host/common/seh_catch.h"
#include "platform/package_info.h"
#include "platform/types.h"

namespace {

typedef void(LM_REGISTER* TPackageRoutine)();

bool SameUnitName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Runs a package routine; 0, or the code of the structured exception it raised.
uint32_t CallPackageRoutine(TPackageRoutine routine) {
  auto call = [routine] { routine(); };
  return seh::Catching(call);
}

std::wstring FromAnsi(const std::string& text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// For messages and the loaded package's path: UTF-8, so that no character is lost.
std::string ToUtf8(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string narrow(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                      nullptr, nullptr);
  return narrow;
}

// The module mapped as data, for its resources. Wine 8.0 opens no data file whose name is
// longer than MAX_PATH (with or without the \\?\ prefix), though it loads such a module as
// code; the file's short name reaches the same file.
HMODULE OpenAsData(const std::wstring& path) {
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (image != nullptr || path.size() < MAX_PATH) return image;
  std::wstring short_path(32768, L'\0');
  const DWORD n = GetShortPathNameW(path.c_str(), short_path.data(), DWORD(short_path.size()));
  if (n == 0 || n >= short_path.size()) return nullptr;
  short_path.resize(n);
  return LoadLibraryExW(short_path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

}  // namespace

std::optional<PackageInfo> ReadPackageInfo(HMODULE module, std::string* error) {
  HRSRC found = FindResourceA(module, "PACKAGEINFO", MAKEINTRESOURCEA(10));  // RT_RCDATA
  if (found == nullptr) {
    *error = "no PACKAGEINFO resource";
    return std::nullopt;
  }
  const DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) {
    *error = "PACKAGEINFO cannot be read";
    return std::nullopt;
  }
  return ParsePackageInfo(static_cast<const uint8_t*>(data), size, error);
}

LoadedPackage* PackageLoader::Find(HMODULE module) const {
  for (const auto& p : packages_) {
    if (p->module == module) return p.get();
  }
  return nullptr;
}

std::string PackageLoader::ClashWithLoaded(const PackageInfo& info) const {
  for (const ContainedUnit& unit : info.contains) {
    if (unit.flags & LM_UNIT_FLAG_PER_MODULE) continue;
    for (const auto& loaded : packages_) {
      for (const ContainedUnit& other : loaded->info.contains) {
        if (!(other.flags & LM_UNIT_FLAG_PER_MODULE) && SameUnitName(unit.name, other.name))
          return "unit " + unit.name + " is already contained in " + loaded->path;
      }
    }
  }
  return {};
}

void PackageLoader::Free(HMODULE module, const PackageInstruments& instruments) {
  if (instruments.detach) instruments.detach(module);
  FreeLibrary(module);
}

LoadResult PackageLoader::Load(const std::string& path, const PackageInstruments& instruments) {
  return Load(FromAnsi(path), instruments);
}

LoadResult PackageLoader::Load(const std::wstring& wide_path, const PackageInstruments& instruments) {
  const std::string path = ToUtf8(wide_path);
  // Identify the package from its resources before any of its code may run.
  HMODULE image = OpenAsData(wide_path);
  if (image == nullptr) return {LoadStatus::kCannotOpen, nullptr, GetLastError(), "cannot open " + path};
  std::string why;
  std::optional<PackageInfo> info = ReadPackageInfo(image, &why);
  FreeLibrary(image);
  if (!info) return {LoadStatus::kNotAPackage, nullptr, 0, why};
  if (!info->IsPackage()) return {LoadStatus::kNotAPackage, nullptr, 0, "not marked as a package"};

  HMODULE module = LoadLibraryW(wide_path.c_str());
  if (module == nullptr) return {LoadStatus::kCannotOpen, nullptr, GetLastError(), "cannot load " + path};
  if (Find(module) != nullptr) {
    FreeLibrary(module);  // only the extra reference this call took
    return {LoadStatus::kAlreadyLoaded, nullptr, 0, path + " is loaded already"};
  }
  why = ClashWithLoaded(*info);
  if (!why.empty()) {
    FreeLibrary(module);
    return {LoadStatus::kUnitClash, nullptr, 0, why};
  }
  auto initialize = reinterpret_cast<TPackageRoutine>(GetProcAddress(module, "Initialize"));
  auto finalize = reinterpret_cast<TPackageRoutine>(GetProcAddress(module, "Finalize"));
  if (initialize == nullptr || finalize == nullptr) {
    FreeLibrary(module);
    return {LoadStatus::kNotAPackage, nullptr, 0, "no Initialize or Finalize export"};
  }

  if (instruments.attach) instruments.attach(module);
  const uint32_t error = CallPackageRoutine(initialize);
  if (error != 0) {
    Free(module, instruments);
    return {LoadStatus::kInitializeFailed, nullptr, error, "Initialize raised"};
  }
  auto package = std::make_unique<LoadedPackage>();
  package->module = module;
  package->path = path;
  package->info = std::move(*info);
  package->instruments = instruments;
  packages_.push_back(std::move(package));
  return {LoadStatus::kLoaded, packages_.back().get(), 0, {}};
}

UnloadResult PackageLoader::Unload(LoadedPackage* package) {
  auto at = std::find_if(packages_.begin(), packages_.end(),
                         [package](const auto& p) { return p.get() == package; });
  if (at == packages_.end()) return {UnloadStatus::kNotLoaded, 0};
  auto finalize =
      reinterpret_cast<TPackageRoutine>(GetProcAddress(package->module, "Finalize"));
  const uint32_t error = CallPackageRoutine(finalize);
  if (error != 0) return {UnloadStatus::kFinalizeFailed, error};
  Free(package->module, package->instruments);
  packages_.erase(at);
  return {UnloadStatus::kUnloaded, 0};
}

const char* ToString(LoadStatus status) {
  switch (status) {
    case LoadStatus::kLoaded: return "loaded";
    case LoadStatus::kCannotOpen: return "cannot open";
    case LoadStatus::kNotAPackage: return "not a package";
    case LoadStatus::kUnitClash: return "unit clash";
    case LoadStatus::kAlreadyLoaded: return "already loaded";
    case LoadStatus::kInitializeFailed: return "Initialize failed";
  }
  return "?";
}

const char* ToString(UnloadStatus status) {
  switch (status) {
    case UnloadStatus::kUnloaded: return "unloaded";
    case UnloadStatus::kFinalizeFailed: return "Finalize failed";
    case UnloadStatus::kNotLoaded: return "not loaded";
  }
  return "?";
}
