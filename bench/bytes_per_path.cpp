// Bytes per remembered path as the 32-bit module spends them: built for i686 by
// bytes-per-path.sh and run under wine, it stores a trace's failed lookups and queried paths
// (read from standard input) in two tables, as the wrappers would, and counts the bytes each
// item asks of the memory seam (the native seams' counters).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/support/table_view.h"
#include "cache/string_integer_hash.h"
#include "seams/native_control.h"

int main() {
  std::vector<std::string> looked_up;
  std::unordered_set<std::string> seen, queried;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() < 2 || line[1] != ' ') continue;
    if (line[0] == 'L' && seen.insert(line.substr(2)).second) looked_up.push_back(line.substr(2));
    if (line[0] == 'Q') queried.insert(line.substr(2));
  }
  TStringIntegerHash* failed = new TStringIntegerHash;
  TStringIntegerHash* results = new TStringIntegerHash;
  // From here on every block the memory seam gives is an item.
  const long long blocks_before = native_seams::Allocations();
  const long long bytes_before = native_seams::LiveBytes();
  long long key_bytes = 0;
  for (const std::string& path : looked_up) {
    TStringIntegerHash* table = queried.count(path) ? results : failed;
    TableView::Add(*table, PathKeyOf(path.c_str()), 1);
    key_bytes += static_cast<long long>(path.size());
  }
  const long long items = native_seams::Allocations() - blocks_before;
  const long long item_bytes = native_seams::LiveBytes() - bytes_before;
  std::printf("pointer size %u, sizeof(TStringIntegerItem) %u, sizeof(TStringIntegerHash) %u\n",
              static_cast<unsigned>(sizeof(void*)), static_cast<unsigned>(sizeof(TStringIntegerItem)),
              static_cast<unsigned>(sizeof(TStringIntegerHash)));
  std::printf("%lld paths remembered, %lld key bytes (mean key %.1f bytes)\n", items, key_bytes,
              double(key_bytes) / items);
  std::printf("%lld bytes asked for items: %.1f bytes per path = key length + %.1f\n",
              item_bytes, double(item_bytes) / items,
              double(item_bytes - key_bytes) / items);
  delete failed;
  delete results;
  return 0;
}
