// What a benchmark counts around its measured loop: the native seams' allocations and OS
// queries (seams/native_control.h), with the other tables' operator new calls added in, so
// that a hit's cost in allocations and OS calls reads the same for every table.
#pragma once
#include <cstdint>

namespace bench_seams {
int64_t Allocations();   // MemAlloc calls and global operator new calls, together
int64_t OsQueries();     // FileAttributesOf calls
}  // namespace bench_seams
