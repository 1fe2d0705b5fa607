// The memory seam as tests see it: every block counted, and a switch that makes the Nth
// allocation from now fail by raising the runtime's out-of-memory error.
#pragma once
#include <cstdint>

namespace test_memory {

int64_t LiveBlocks();
int64_t LiveBytes();
int64_t Allocations();  // since the start of the program
// The nth allocation from now (1 = the next) raises; 0 switches failing off.
void FailNth(int64_t n);
// The nth free from now (1 = the next) raises the same error once it has freed its block;
// 0 switches failing off.
void FailNthFree(int64_t n);

}  // namespace test_memory
