// The host program's package session: the plug-in module loaded through the host's package
// loader, a compile framed by the two compile notifications whose lookups go through the
// compiler to the given paths, and the unload, with what the stand-ins saw on the way.
//
//   lmhost session [--module FILE] PATH...
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "host/program/host_environment.h"

namespace lmhost {

// The plug-in module of a host version ("Quillmere60.bpl", "Quillmere50.bpl").
std::string PluginModuleName(int version);

int RunPackageSession(HostEnvironment& host, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err);

}  // namespace lmhost
