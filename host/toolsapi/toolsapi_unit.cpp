// The extension interface's unit Toolsapi, as packages' unit tables reach it.
#include "host/runtime/unit_stand_in.h"

LM_STAND_IN_UNIT(Toolsapi)
