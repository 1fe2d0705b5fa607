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
  TCompileCache* cache = new TCompileCache;
  CallWithUnwindCleanup(&MakeTables, &FreeHalfMade, cache);
  return cache;
}

TCompileCache::~TCompileCache() {
  delete FailedLookups;
  delete QueryResults;
}

void TCompileCache::Clear() {
  FailedLookups->Clear();
  QueryResults->Clear();
}
