// Host version 5's constants (see host_version.inc).
#define LM_HOST_VERSION 50
#define LM_HOST_VERSION_NAME kHostVersion50
#include "lmcheck/host_version.inc"
