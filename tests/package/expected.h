// What each build of the plug-in module must be, as literal values, for the tests to compare
// the built modules against (never taken from the plug-in's own definitions).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ExpectedBuild {
  const char* module_file;
  const char* stem;
  const char* core_module;
  uint32_t image_base;
  std::vector<std::string> required_packages;
  bool has_package_name;
  // The host units of the unit table, in start-up order, between SysInit and the package unit.
  std::vector<std::string> host_units;
  const char* services_guid;
};

inline const ExpectedBuild& Expected() {
#if LM_HOST_VERSION == 60
  static const ExpectedBuild build{
      "Quillmere60.bpl", "Quillmere", "coreide60.bpl", 0x01480000, {"designide60.bpl", "rtl60.bpl"},
      true, {"System", "Sysutils", "Variants", "Classes", "Graphics", "Controls", "Forms", "Toolsapi"},
      "{577ECE00-59EE-4F21-8190-9FD8A45FE550}"};
#else
  static const ExpectedBuild build{
      "Quillmere50.bpl", "Quillmere50", "coride50.bpl", 0x01500000, {"Vcl50"},
      false, {"System", "Sysutils", "Classes", "Graphics", "Controls", "Forms", "Toolsapi"},
      "{7FD1CE91-E053-11D1-AB0B-00C04FB16FB3}"};
#endif
  return build;
}

inline const char* kNotifierGuid = "{E052204F-ECE9-11D1-AB19-00C04FB16FB3}";
