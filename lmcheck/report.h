// The check's findings as a person reads them, and the same as JSON.
#pragma once
#include <string>
#include <vector>

#include "lmcheck/check.h"

namespace lmcheck {

std::string TextReport(const VersionReport& report);
// One JSON document: {"versions": [...], "exit_code": N}.
std::string JsonReport(const std::vector<VersionReport>& reports, const std::vector<std::string>& folders,
                       int exit_code);

}  // namespace lmcheck
