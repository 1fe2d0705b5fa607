#include "cache/compile_cache.h"
#include "platform/guard.h"

TCompileCache* CompileCache = 0;

void TCompileCache::MakeTables(void* cache) {
  TCompileCache* self = static_cast<TCompileCache*>(cache);
  self->FailedLookups = new TStringIntegerHash;
  self->QueryResults = new TStringIntegerHash;
}

// Runs only while an allocation error unwinds out of MakeTables: QueryResults was not made.
void TCompileCache::FreeHalfMade(void* cache) {
  TCompileCache* self = static_cast<TCompileCache*>(cache);
  delete self->FailedLookups;
  self->FailedLookups = 0;
  delete self;
}

TCompileCache* TCompileCache::Create() {
  // Made once at start-up, before the wrappers can be called: the moment to choose the key
  // pass for this processor.
  ChooseKeyPass();
  TCompileCache* cache = new TCompileCache;
  CallWithUnwindCleanup(&MakeTables, &FreeHalfMade, cache);
  return cache;
}

TCompileCache::~TCompileCache() {
  delete FailedLookups;
  delete QueryResults;
}

void TCompileCache::Clear() {
  // Each table stays whole or empty chain by chain whatever a free does; an error of the
  // first table's frees leaves the second as it was.
  FailedLookups->Clear();
  QueryResults->Clear();
}
