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

  void Clear();

private:
  TCompileCache() : FailedLookups(0), QueryResults(0) {}
  static void MakeTables(void* cache);
  static void FreeHalfMade(void* cache);
};

// The one cache of the plug-in: made at start-up, freed at shut-down.
extern TCompileCache* CompileCache;
