// Whether this process may run SSE2 instructions. CPUID says what the processor can do, not
// what the operating system saves when it switches threads: 95 and NT 4.0 never turn the SSE
// state on, and there every SSE2 instruction raises an illegal-instruction fault. So the only
// sound answer is to run one, once, where its fault is caught.
#pragma once

bool Sse2InstructionRuns();
