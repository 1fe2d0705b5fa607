// Windows side of the file-attribute seam.
#include "platform/fileattr.h"
#include "platform/win32/os.h"

UInt32 FileAttributesOf(const char* path) { return GetFileAttributesA(path); }
