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

namespace {

// The table's items, then the table itself; the table leaves its slot only once its items are
// gone, so an error of an item's free leaves the rest of them in the table for FreeRest.
void FreeTable(TStringIntegerHash*& slot) {
  if (slot == 0) return;
  slot->Clear();
  TStringIntegerHash* table = slot;
  slot = 0;
  delete table;
}

}  // namespace

void TCompileCache::FreeBlocks(void* slot) {
  TCompileCache*& cache = *static_cast<TCompileCache**>(slot);
  if (cache == 0) return;
  FreeTable(cache->FailedLookups);
  FreeTable(cache->QueryResults);
  TCompileCache* last = cache;
  cache = 0;
  delete last;  // both tables are gone: only the object's own block
}

// Also the clean-up of its own step: while an error of one free unwinds, the blocks after it
// are freed, each under the same clean-up.
void TCompileCache::FreeRest(void* slot) { CallWithUnwindCleanup(&FreeBlocks, &FreeRest, slot); }

void TCompileCache::Free(TCompileCache*& cache) { FreeRest(&cache); }

void TCompileCache::Clear() {
  // Each table stays whole or empty chain by chain whatever a free does; an error of the
  // first table's frees leaves the second as it was.
  FailedLookups->Clear();
  QueryResults->Clear();
}
