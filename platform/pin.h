// Keeping the plug-in's own module mapped for the rest of the process. Used where the host
// may keep calling into it (an object of ours it holds, a copy of the callback record the
// compiler may still call through) and the plug-in can no longer take that back: a module the
// host then unloads would leave it calling into an unloaded image. Pinning takes one extra
// reference to the module that is never given back; a second pin does nothing.
#pragma once

void PinThisModule();
