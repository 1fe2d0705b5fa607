// The path sets that benchmarks and measuring drivers take from a captured trace: the
// distinct paths of its lookups that failed (no query follows them) and the distinct paths
// it queried, each in first-seen order. Plain and gzip-compressed traces are read alike.
#pragma once
#include <string>
#include <vector>

struct TracePaths {
  std::vector<std::string> failed_lookups;  // distinct L paths never followed by a Q
  std::vector<std::string> queried;         // distinct Q paths
  std::size_t lookups = 0;                  // L events
  std::size_t queries = 0;                  // Q events
};

// Reads the trace at `file`; exits with a message when it cannot be read.
TracePaths ReadTracePaths(const std::string& file);

// The trace the benchmarks use when none is named: LM_BENCH_TRACE, else the committed one.
std::string DefaultTraceFile();
