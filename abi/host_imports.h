// What the plug-in module imports from the host's modules: every entry of
// abi/host_routines.h as an import declaration.
#pragma once
#include "abi/host_routines.h"

LM_RUNTIME_MEMORY_ROUTINES(LM_HOST_IMPORT)
LM_RUNTIME_OBJECT_ROUTINES(LM_HOST_IMPORT)
LM_RUNTIME_PACKAGE_ROUTINES(LM_HOST_IMPORT)
LM_TOOLSAPI_ROUTINES(LM_HOST_IMPORT)
LM_TOOLSAPI_VARIABLES(LM_HOST_IMPORT_VARIABLE)
LM_COMPILER_ROUTINES(LM_HOST_IMPORT)
