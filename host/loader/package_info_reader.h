// Reads a PACKAGEINFO resource in the runtime's package-information format
// (abi/package_info.h). Every length is checked against the resource's size: a
// truncated or overlong resource is rejected, never read past its end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ContainedUnit {
  uint8_t flags;
  std::string name;
};

struct PackageInfo {
  uint32_t flags = 0;
  std::vector<std::string> requires_packages;
  std::vector<ContainedUnit> contains;
  std::optional<std::string> package_name;  // written by the version-6 build tool only

  bool IsPackage() const;
};

// The parsed resource, or nothing (with the reason in *error) when it is malformed.
std::optional<PackageInfo> ParsePackageInfo(const uint8_t* data, size_t size, std::string* error);
