// The chain-length distribution of the table's fixed hash (length plus byte sum, low 12
// bits) on a trace's path sets: how many of the 4096 chains are used, how long they get,
// and how many stored keys a hit and a miss walk past on average.
//
//   lm_chain_lengths [TRACE]
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/trace_paths.h"
#include "cache/string_integer_hash.h"

namespace {

UInt32 ChainOfPath(const std::string& path) {
  return TStringIntegerHash::HashOf(
      TKeyRef{reinterpret_cast<const Byte*>(path.data()), static_cast<UInt32>(path.size())});
}

// Items stand newest first, so the key added k-th of n in its chain is found after walking
// past the n - k keys added after it; a miss walks the whole chain (with a length test before
// any byte comparison, so most of the keys walked past cost no byte comparison).
void Report(const char* name, const std::vector<std::string>& stored,
            const std::vector<std::string>& missing) {
  std::vector<UInt32> length(kHashChains, 0);
  std::vector<UInt32> position(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) position[i] = length[ChainOfPath(stored[i])]++;
  double walked_on_hit = 0;
  std::size_t same_length_on_hit = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const UInt32 chain = ChainOfPath(stored[i]);
    walked_on_hit += length[chain] - 1 - position[i];
  }
  // Keys of the same chain and the same length are the only ones a byte comparison runs on.
  std::map<std::pair<UInt32, std::size_t>, std::size_t> same_length;
  for (const std::string& s : stored) ++same_length[{ChainOfPath(s), s.size()}];
  for (const auto& entry : same_length) same_length_on_hit += entry.second * (entry.second - 1) / 2;
  double walked_on_miss = 0;
  for (const std::string& m : missing) walked_on_miss += length[ChainOfPath(m)];

  std::map<UInt32, UInt32> histogram;
  for (UInt32 l : length) ++histogram[l];
  const UInt32 used = kHashChains - histogram[0];
  const UInt32 longest = *std::max_element(length.begin(), length.end());
  std::printf("%s: %zu paths in %u of %u chains (%.2f per used chain), longest %u\n", name,
              stored.size(), used, kHashChains, used ? double(stored.size()) / used : 0.0,
              longest);
  std::printf("  keys walked past per hit %.2f (same length, so compared byte-wise: %.3f); "
              "keys walked per miss of %zu other paths %.2f\n",
              stored.empty() ? 0.0 : walked_on_hit / stored.size(),
              stored.empty() ? 0.0 : double(same_length_on_hit) / stored.size(), missing.size(),
              missing.empty() ? 0.0 : walked_on_miss / missing.size());
  std::printf("  chain length : chains\n");
  for (const auto& [l, count] : histogram) std::printf("  %12u : %u\n", l, count);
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
