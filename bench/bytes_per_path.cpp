// Bytes per remembered path as the 32-bit module spends them: built for i686 by
// bytes-per-path.sh and run under wine, it stores a trace's failed lookups and queried paths
// (read from standard input) in two tables, as the wrappers would, and counts the bytes each
// item asks of the memory seam.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/support/table_view.h"
#include "cache/string_integer_hash.h"

namespace {
long long g_item_bytes = 0;
long long g_items = 0;
}  // namespace

void* MemAlloc(UInt32 size) {
  if (size < sizeof(TStringIntegerHash)) {  // an item; the two table objects are larger
    g_item_bytes += size;
    ++g_items;
  }
  void* block = std::malloc(size);
  if (block == nullptr) std::abort();
  return block;
}
void MemFree(void* block) { std::free(block); }
void RefuseAllocation() { std::abort(); }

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
  long long key_bytes = 0;
  for (const std::string& path : looked_up) {
    TStringIntegerHash* table = queried.count(path) ? results : failed;
    TableView::Add(*table, PathKeyOf(path.c_str()), 1);
    key_bytes += static_cast<long long>(path.size());
  }
  std::printf("pointer size %u, sizeof(TStringIntegerItem) %u, sizeof(TStringIntegerHash) %u\n",
              static_cast<unsigned>(sizeof(void*)), static_cast<unsigned>(sizeof(TStringIntegerItem)),
              static_cast<unsigned>(sizeof(TStringIntegerHash)));
  std::printf("%lld paths remembered, %lld key bytes (mean key %.1f bytes)\n", g_items, key_bytes,
              double(key_bytes) / g_items);
  std::printf("%lld bytes asked for items: %.1f bytes per path = key length + %.1f\n",
              g_item_bytes, double(g_item_bytes) / g_items,
              double(g_item_bytes - key_bytes) / g_items);
  delete failed;
  delete results;
  return 0;
}
