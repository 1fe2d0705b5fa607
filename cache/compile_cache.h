// TCompileCache: what the host answered about file paths during one compile, in two
// independent tables. FailedLookups marks paths whose lookup failed (value 1, presence only);
// QueryResults holds the query answer of each path asked. Emptied around every compile.
#pragma once
#include "cache/string_integer_hash.h"

class TCompileCache : public TObject {
public:
  TStringIntegerHash* FailedLookups;
  TStringIntegerHash* QueryResults;

  // Makes the cache with both tables empty. When a table cannot be made the error passes to
  // the caller and nothing made so far is left behind.
  static TCompileCache* Create();
  ~TCompileCache() override;

  // Frees the cache at `cache` with all its items and sets `cache` to null. Every block leaves
  // the cache before it is freed, the cache object last, so a free that raises (the memory
  // manager's error) costs only its own block: the rest are freed while the error unwinds,
  // and the error then goes on to the caller. Were that cut short by a second error, what is
  // left stays reachable from `cache`, and a further call frees it.
  static void Free(TCompileCache*& cache);

  void Clear();

private:
  TCompileCache() : FailedLookups(0), QueryResults(0) {}
  static void MakeTables(void* cache);
  static void FreeHalfMade(void* cache);
  static void FreeBlocks(void* slot);
  static void FreeRest(void* slot);
};

// The longest chain to which a miss is still added. Names that differ only in a few
// characters (file000000.h, file000001.h, ...) share a length and nearly a byte sum, so they
// crowd into a few chains; past this many items, walking such a chain on every look-up costs
// more than the OS query or host call that remembering the path would save. Such a path is
// not remembered: it is asked again each time, and every answer stays the host's own.
const UInt32 kLongestRememberedChain = 64;

inline bool RemembersMissIn(const TChainWalk& walk) { return walk.Items < kLongestRememberedChain; }

// The one cache of the plug-in: made at start-up, freed at shut-down.
extern TCompileCache* CompileCache;
