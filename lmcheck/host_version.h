// What lmcheck needs to know of each host version, taken from the plug-in's own per-build
// constants so that the check and the module never disagree on a name or a message.
#pragma once
#include <cstdint>

namespace lmcheck {

struct HostVersion {
  int version;                  // 60 or 50
  const char* label;            // "host version 6"
  const char* module_file;      // our module for this version, e.g. "Quillmere60.bpl"
  const char* core_module;      // where CPPCompilerInit is looked up at run time
  const char* compiler_init;    // the encoded name of CPPCompilerInit
  const char* cpp_initialize;   // "CppInitialize"
  const char* missing_text;     // the message box's text when CPPCompilerInit is absent
  const char* unexpected_text;  // ... when its code is not of the accepted form
  const char* caption;
  uint32_t module_image_base;   // our module's preferred load address
};

extern const HostVersion kHostVersion60;
extern const HostVersion kHostVersion50;

// The version of that number, or null.
const HostVersion* FindHostVersion(int version);

}  // namespace lmcheck
