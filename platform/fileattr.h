// The file-attribute seam: the operating system's attributes of a path, with the meaning of
// GetFileAttributesA. Natively the same answer is made from stat(): no attributes for a path
// that cannot be queried, the directory bit for a directory.
#pragma once
#include "platform/types.h"

const UInt32 kInvalidFileAttributes = 0xFFFFFFFFu;
const UInt32 kFileAttributeDirectory = 0x10u;

UInt32 FileAttributesOf(const char* path);
