#include "tests/support/counting_fileattr.h"

#include "platform/fileattr.h"

#ifdef _WIN32
#include <windows.h>
static UInt32 OsAttributes(const char* path) { return GetFileAttributesA(path); }
#else
#include "platform/native/stat_attributes.h"
static UInt32 OsAttributes(const char* path) { return StatFileAttributes(path); }
#endif

namespace {
int64_t g_queries = 0;
}

UInt32 FileAttributesOf(const char* path) {
  ++g_queries;
  return OsAttributes(path);
}

namespace counting_fileattr {
int64_t Queries() { return g_queries; }
}  // namespace counting_fileattr
