// The runtime's own units, as packages' unit tables reach them.
#include "host/runtime/unit_stand_in.h"

LM_STAND_IN_UNIT(System)
LM_STAND_IN_UNIT(Sysutils)
LM_STAND_IN_UNIT(Classes)
#if LM_HOST_VERSION == 60
LM_STAND_IN_UNIT(Variants)  // a unit of its own from the version-6 runtime on
#endif
