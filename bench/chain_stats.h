// The chain-length figures of the table's fixed hash (length plus byte sum, low 12 bits) for a
// set of stored paths: how many of the chains are used, how long they get, and how many stored
// keys a hit walks past on average. Items stand newest first, so the key added k-th of n in
// its chain is found after walking past the n - k keys added after it; a miss walks the whole
// chain (with a length test before any byte comparison, so only the keys of equal length cost
// a byte comparison).
#pragma once
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/table_view.h"
#include "cache/string_integer_hash.h"

struct ChainStats {
  std::size_t paths = 0;
  UInt32 used = 0;       // chains holding at least one key
  UInt32 longest = 0;
  double walked_on_hit = 0;       // keys walked past per hit, on average
  double same_length_on_hit = 0;  // of those, keys of the hit's length
  std::map<UInt32, UInt32> histogram;  // chain length : chains
  double PerUsedChain() const { return used ? double(paths) / used : 0.0; }
};

inline UInt32 ChainOfPath(const std::string& path) {
  return TableView::HashOf(
      TKeyRef{reinterpret_cast<const Byte*>(path.data()), static_cast<UInt32>(path.size())});
}

inline ChainStats ChainStatsOf(const std::vector<std::string>& stored) {
  ChainStats s;
  s.paths = stored.size();
  std::vector<UInt32> chain(stored.size());
  std::vector<UInt32> length(kHashChains, 0);
  std::vector<UInt32> position(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    chain[i] = ChainOfPath(stored[i]);
    position[i] = length[chain[i]]++;
  }
  double walked = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) walked += length[chain[i]] - 1 - position[i];
  // Keys of the same chain and the same length are the only ones a byte comparison runs on.
  std::map<std::pair<UInt32, std::size_t>, double> same_length;
  for (std::size_t i = 0; i < stored.size(); ++i) ++same_length[{chain[i], stored[i].size()}];
  double same = 0;
  for (const auto& entry : same_length) same += entry.second * (entry.second - 1) / 2;
  for (UInt32 l : length) ++s.histogram[l];
  s.used = kHashChains - s.histogram[0];
  s.longest = *std::max_element(length.begin(), length.end());
  s.walked_on_hit = stored.empty() ? 0.0 : walked / stored.size();
  s.same_length_on_hit = stored.empty() ? 0.0 : same / stored.size();
  return s;
}

// Keys walked per miss of `missing` paths (none of them stored).
inline double WalkedPerMiss(const std::vector<std::string>& stored, const std::vector<std::string>& missing) {
  std::vector<UInt32> length(kHashChains, 0);
  for (const std::string& s : stored) ++length[ChainOfPath(s)];
  double walked = 0;
  for (const std::string& m : missing) walked += length[ChainOfPath(m)];
  return missing.empty() ? 0.0 : walked / missing.size();
}
