// The chain-length distribution of the table's fixed hash on a trace's path sets (see
// chain_stats.h): chains used, their lengths, and the keys a hit and a miss walk past.
//
//   lm_chain_lengths [TRACE]
#include <cstdio>
#include <string>
#include <vector>

#include "bench/chain_stats.h"
#include "bench/trace_paths.h"

namespace {

void Report(const char* name, const std::vector<std::string>& stored,
            const std::vector<std::string>& missing) {
  const ChainStats s = ChainStatsOf(stored);
  std::printf("%s: %zu paths in %u of %u chains (%.2f per used chain), longest %u\n", name,
              s.paths, s.used, kHashChains, s.PerUsedChain(), s.longest);
  std::printf("  keys walked past per hit %.2f (same length, so compared byte-wise: %.3f); "
              "keys walked per miss of %zu other paths %.2f\n",
              s.walked_on_hit, s.same_length_on_hit, missing.size(), WalkedPerMiss(stored, missing));
  std::printf("  chain length : chains\n");
  for (const auto& [l, count] : s.histogram) std::printf("  %12u : %u\n", l, count);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : DefaultTraceFile();
  const TracePaths trace = ReadTracePaths(file);
  std::printf("trace %s\n", file.c_str());
  Report("QueryResults (queried paths)", trace.queried, trace.failed_lookups);
  Report("FailedLookups (failed lookup paths)", trace.failed_lookups, trace.queried);
  return 0;
}
