// A remembered answer costs one pass over the path (length and chain together) and one
// chain walk: no allocation, no OS call, no host call. Nothing is held across a call into
// the OS or the host (the key is the caller's bytes until Add copies them), so an error
// raised there passes through with nothing to release and no table changed.
#include "hook/wrappers.h"

#include "cache/compile_cache.h"
#include "hook/call_guard.h"
#include "platform/fileattr.h"

TCppCallbacks* HostCallbacks = 0;

namespace {

bool IsExistingFile(const char* path) {
  UInt32 attributes = FileAttributesOf(path);
  return attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory) == 0;
}

}  // namespace

Int32 LM_STDCALL HookedLookup(const char* path) {
  if (!CacheServesThisCall()) return ForwardToHost(kLookupEntry, path);
  const TPathKey key = PathKeyOf(path);
  if (CompileCache->FailedLookups->Contains(key)) return kLookupFailed;

  Int32 result = kLookupFailed;
  if (IsExistingFile(path)) result = AskHost(kLookupEntry, path);
  if (result == kLookupFailed) CompileCache->FailedLookups->Add(key, 1);
  return result;
}

Int32 LM_STDCALL HookedQuery(const char* path) {
  if (!CacheServesThisCall()) return ForwardToHost(kQueryEntry, path);
  const TPathKey key = PathKeyOf(path);
  Int32 result;
  if (CompileCache->QueryResults->Find(key, result)) return result;

  result = AskHost(kQueryEntry, path);
  CompileCache->QueryResults->Add(key, result);
  return result;
}
