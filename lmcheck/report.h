// The check's findings as a person reads them, and the same as JSON.
#pragma once
#include <string>
#include <vector>

#include "lmcheck/check.h"

namespace lmcheck {

// Plain words first (what will happen, what to do) and the reasons; with `verbose` every
// import and where CPPCompilerInit's code and record are; the verdict line last.
std::string TextReport(const VersionReport& report, bool verbose = false);
// A JSON object for a run that checked nothing: {"error": "...", "exit_code": N}.
std::string JsonError(const std::string& message, int exit_code);
// One JSON document: {"versions": [...], "exit_code": N}.
std::string JsonReport(const std::vector<VersionReport>& reports, const std::vector<std::string>& folders,
                       int exit_code);

}  // namespace lmcheck
