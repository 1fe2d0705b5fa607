// The root of the plug-in's own classes. Instances live in the memory seam's blocks, so
// every `new`/`delete` of a class derived from TObject goes through MemAlloc/MemFree.
#pragma once
#include "seams/seams.h"

class TObject {
public:
  TObject() {}
  virtual ~TObject() {}

  static void* operator new(SizeT size) { return MemAlloc(static_cast<UInt32>(size)); }
  static void operator delete(void* block) { MemFree(block); }

private:
  TObject(const TObject&);
  TObject& operator=(const TObject&);
};
