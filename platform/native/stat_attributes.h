// GetFileAttributesA's meaning made from stat(): no attributes for a path that cannot be
// queried, the directory bit for a directory, FILE_ATTRIBUTE_NORMAL for anything else.
#pragma once
#include <sys/stat.h>

#include "platform/fileattr.h"

inline UInt32 StatFileAttributes(const char* path) {
  struct stat info;
  if (path == nullptr || stat(path, &info) != 0) return kInvalidFileAttributes;
  return S_ISDIR(info.st_mode) ? kFileAttributeDirectory : 0x80u;
}
