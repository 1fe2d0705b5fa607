// The notifier that empties CompileCache before and after every compile, and its
// registration with (and removal from) the host's IDE services.
#pragma once
#include "abi/types.h"

// The host's integer from registration, handed back unchanged at removal, is the state's
// NotifierIndex (state/plugin_state.h).

void RegisterCacheClearNotifier();
void UnregisterCacheClearNotifier();
