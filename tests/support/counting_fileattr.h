// The file-attribute seam as tests see it: the real OS answer, with every query counted.
#pragma once
#include <cstdint>

namespace counting_fileattr {
int64_t Queries();
}
