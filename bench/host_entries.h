// A host record for the wrappers in benchmarks and drivers: entries 0 and 6 count their
// calls and answer at once (entry 0 answers 3, never a failure; entry 6 the path's length),
// so that what is measured is the wrappers' own cost.
#pragma once
#include <cstdint>

#include "hook/wrappers.h"

namespace bench_host {
// Points HostCallbacks at the counting record and makes CompileCache.
void Install();
void Uninstall();
int64_t Calls();
}  // namespace bench_host
