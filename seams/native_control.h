// The counters and switches of the native seams (seams/native.cpp), which tests, benchmarks
// and fuzzers read around the code they drive: every block and every file-attribute query is
// counted, the Nth allocation or free from now can be made to fail, and the file-attribute
// answer can come from the program instead of the OS.
#pragma once
#include <cstdint>

#include "abi/types.h"

namespace native_seams {

int64_t LiveBlocks();
int64_t LiveBytes();
int64_t Allocations();  // since the start of the program
// The nth allocation from now (1 = the next) raises the runtime's out-of-memory error; 0
// switches failing off.
void FailNth(int64_t n);
// The nth free from now (1 = the next) raises the same error once it has freed its block;
// 0 switches failing off.
void FailNthFree(int64_t n);

int64_t FileQueries();  // since the start of the program
// The OS's own answer for a path, asked without counting: GetFileAttributesA under wine, its
// meaning made from stat() natively.
UInt32 OsFileAttributes(const char* path);
// Where FileAttributesOf takes its answer from: the OS (null, the default) or the program.
typedef UInt32 (*TAttributesSource)(const char* path);
void AnswerFileAttributesWith(TAttributesSource source);

}  // namespace native_seams
