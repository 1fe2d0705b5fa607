// The host's own callback record inside the stand-in core module.
#pragma once
#include "abi/callbacks.h"

extern TCppCallbacks LmCoreRecord asm("lm_core_host_record");

// Puts the core's own 18 functions into the record; done once when the module is loaded.
void FillHostRecord();
