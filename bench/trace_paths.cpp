// Reads a trace through zlib, which passes uncompressed files through unchanged.
#include "bench/trace_paths.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace {

std::string ReadAll(const std::string& file) {
  gzFile in = gzopen(file.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "cannot open trace %s\n", file.c_str());
    std::exit(2);
  }
  std::string text;
  char buffer[1 << 16];
  int got;
  while ((got = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  gzclose(in);
  return text;
}

void AddOnce(std::vector<std::string>& to, std::unordered_set<std::string>& seen,
             const std::string& path) {
  if (seen.insert(path).second) to.push_back(path);
}

}  // namespace

TracePaths ReadTracePaths(const std::string& file) {
  const std::string text = ReadAll(file);
  TracePaths result;
  std::unordered_set<std::string> queried;
  std::vector<std::string> looked_up;
  std::unordered_set<std::string> looked_up_seen;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() >= 2 && line[1] == ' ' && line[0] == 'L') {
      ++result.lookups;
      AddOnce(looked_up, looked_up_seen, line.substr(2));
    } else if (line.size() >= 2 && line[1] == ' ' && line[0] == 'Q') {
      ++result.queries;
      AddOnce(result.queried, queried, line.substr(2));
    }
  }
  for (const std::string& path : looked_up) {
    if (queried.count(path) == 0) result.failed_lookups.push_back(path);
  }
  return result;
}

std::string DefaultTraceFile() {
  const char* named = std::getenv("LM_BENCH_TRACE");
  return named != nullptr ? named : LM_DEFAULT_TRACE;
}
