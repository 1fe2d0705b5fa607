// Native side of the file-attribute seam.
#include "platform/fileattr.h"
#include "platform/native/stat_attributes.h"

UInt32 FileAttributesOf(const char* path) { return StatFileAttributes(path); }
