// The product's seams for benchmarks and drivers, with counters: MemAlloc/MemFree over
// malloc, FileAttributesOf over stat(). A hit's cost in allocations and OS calls is read
// from these counters around the measured loop.
#pragma once
#include <cstdint>

namespace bench_seams {
int64_t Allocations();   // MemAlloc calls and global operator new calls, together
int64_t OsQueries();     // FileAttributesOf calls
}  // namespace bench_seams
