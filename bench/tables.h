// The three tables the benchmarks compare, behind one small interface that starts, as the
// wrappers do, from a zero-terminated path: Find, Add, Clear.
//  TStringIntegerHash  the plug-in's table; the key and its chain come from one pass.
//  std::unordered_map<std::string,int> with heterogeneous lookup (std::hash<string_view>, the
//    same hash as std::hash<string>), so a lookup builds no std::string.
//  absl::flat_hash_map<std::string,int>, whose string keys take string_view lookups.
// And a yardstick that is no table: LimitTable, the least any hit from a zero-terminated
// path can do.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/support/table_view.h"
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
  void Add(const char* path, Int32 value) { TableView::Add(table, PathKeyOf(path), value); }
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

// The least a hit can cost that starts from a zero-terminated path and must give back a stored
// key's value: the path's length (the C library's strlen, SSE2 where it has it) and one
// comparison with the stored key (memcmp). It does no search at all: it is handed the stored
// keys in the order the driver asks for them, so it serves only a driver that looks the
// stored paths up in the order it added them.
struct LimitTable {
  static constexpr const char* kName = "strlen_plus_memcmp";
  std::vector<std::string> keys;
  mutable std::size_t next = 0;
  LM_BENCH_INLINE bool Find(const char* path, Int32& value) const {
    const std::string& key = keys[next];
    next = next + 1 == keys.size() ? 0 : next + 1;
    const std::size_t length = std::strlen(path);
    const bool equal = length == key.size() && std::memcmp(path, key.data(), length) == 0;
    value = equal;
    return equal;
  }
  void Add(const char* path, Int32) { keys.emplace_back(path); }
  void Clear() { keys.clear(); }
};
