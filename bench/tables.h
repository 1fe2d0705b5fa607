// The three tables the benchmarks compare, behind one small interface that starts, as the
// wrappers do, from a zero-terminated path: Find, Add, Clear.
//  TStringIntegerHash  the plug-in's table; the key and its chain come from one pass.
//  std::unordered_map<std::string,int> with heterogeneous lookup (std::hash<string_view>, the
//    same hash as std::hash<string>), so a lookup builds no std::string.
//  absl::flat_hash_map<std::string,int>, whose string keys take string_view lookups.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/string_integer_hash.h"

// Each table's Find is inlined into the measuring loop, so that no table pays for a call of
// its own wrapper here (what each table calls by itself, it still calls).
#define LM_BENCH_INLINE __attribute__((always_inline))

struct LmTable {
  static constexpr const char* kName = "TStringIntegerHash";
  TStringIntegerHash table;
  LM_BENCH_INLINE bool Find(const char* path, Int32& value) const {
    return table.Find(PathKeyOf(path), value);
  }
  void Add(const char* path, Int32 value) { table.Add(PathKeyOf(path), value); }
  void Clear() { table.Clear(); }
};

struct StdTable {
  static constexpr const char* kName = "std_unordered_map";
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, int, Hash, std::equal_to<>> table;
  LM_BENCH_INLINE bool Find(const char* path, Int32& value) const {
    auto it = table.find(std::string_view(path));
    value = it != table.end() ? it->second : 0;
    return it != table.end();
  }
  void Add(const char* path, Int32 value) { table.emplace(path, value); }
  void Clear() { table.clear(); }
};

struct AbslTable {
  static constexpr const char* kName = "absl_flat_hash_map";
  absl::flat_hash_map<std::string, int> table;
  LM_BENCH_INLINE bool Find(const char* path, Int32& value) const {
    auto it = table.find(absl::string_view(path));
    value = it != table.end() ? it->second : 0;
    return it != table.end();
  }
  void Add(const char* path, Int32 value) { table.emplace(path, value); }
  void Clear() { table.clear(); }
};
