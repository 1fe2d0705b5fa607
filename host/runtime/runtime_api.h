// How the stand-in runtime's controls for the host program and tests are declared: exported
// when building the runtime module, imported everywhere else.
#pragma once

#ifdef LM_BUILDING_RUNTIME
#define LM_RUNTIME_API __declspec(dllexport)
#else
#define LM_RUNTIME_API __declspec(dllimport)
#endif
