// The class library's units, as packages' unit tables reach them.
#include "host/runtime/unit_stand_in.h"

LM_STAND_IN_UNIT(Graphics)
LM_STAND_IN_UNIT(Controls)
LM_STAND_IN_UNIT(Forms)
