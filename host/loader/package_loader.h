// The host's package loader. Loading a package: its PACKAGEINFO is read from the file before
// any of its code runs (mapped as data), and the module is refused when it is not a package
// or when one of its units is already contained in a loaded package; then the module is
// loaded and its Initialize called. Unloading: Finalize, then the module is freed.
//
// Errors of Initialize and Finalize are the runtime's structured exceptions. A package whose
// Initialize raises is freed again at once. A package whose Finalize raises stays loaded, as
// the host may still hold references into it; Unload may be called again.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/loader/package_info_reader.h"

// What the host program attaches to a module it loads (watches, repointed imports): attach
// runs between loading and Initialize; detach runs before the module is freed, whether that
// follows a failed Initialize or an unload, so nothing is left pointing into a freed module.
struct PackageInstruments {
  std::function<void(HMODULE)> attach;
  std::function<void(HMODULE)> detach;
};

struct LoadedPackage {
  HMODULE module = nullptr;
  std::string path;
  PackageInfo info;
  PackageInstruments instruments;
};

enum class LoadStatus {
  kLoaded,
  kCannotOpen,        // no such file, or not a module the system can load
  kNotAPackage,       // no PACKAGEINFO, a malformed one, not a package, or no Initialize/Finalize
  kUnitClash,         // a unit it contains is contained in a loaded package
  kAlreadyLoaded,     // this very module is loaded as a package already
  kInitializeFailed,  // Initialize raised; the module has been freed again
};

struct LoadResult {
  LoadStatus status;
  LoadedPackage* package = nullptr;  // set when loaded
  uint32_t error = 0;                // the exception code when Initialize raised; the system's
                                     // error code when the module cannot be opened or loaded
  std::string detail;                // why it was refused, for people
};

enum class UnloadStatus {
  kUnloaded,
  kFinalizeFailed,  // Finalize raised; the package stays loaded
  kNotLoaded,
};

struct UnloadResult {
  UnloadStatus status;
  uint32_t error = 0;
};

class PackageLoader {
public:
  // An 8-bit path is read in the ANSI code page, as the system's 8-bit calls read it; a wide
  // path reaches any folder the system can load from (another script, \\?\ past MAX_PATH).
  LoadResult Load(const std::string& path, const PackageInstruments& instruments = {});
  LoadResult Load(const std::wstring& path, const PackageInstruments& instruments = {});
  UnloadResult Unload(LoadedPackage* package);

  // The loaded packages, in load order. Packages still loaded when the loader goes away are
  // left loaded: finalizing packages is the host's decision, not a side effect.
  const std::vector<std::unique_ptr<LoadedPackage>>& packages() const { return packages_; }
  LoadedPackage* Find(HMODULE module) const;

private:
  static void Free(HMODULE module, const PackageInstruments& instruments);
  std::string ClashWithLoaded(const PackageInfo& info) const;

  std::vector<std::unique_ptr<LoadedPackage>> packages_;
};

const char* ToString(LoadStatus status);
const char* ToString(UnloadStatus status);

// The PACKAGEINFO resource of a loaded module, parsed; nothing when absent or malformed.
std::optional<PackageInfo> ReadPackageInfo(HMODULE module, std::string* error);
