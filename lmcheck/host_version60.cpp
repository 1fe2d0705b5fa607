// Host version 6's constants (see host_version.inc).
#define LM_HOST_VERSION 60
#define LM_HOST_VERSION_NAME kHostVersion60
#include "lmcheck/host_version.inc"

namespace lmcheck {

const HostVersion* FindHostVersion(int version) {
  if (version == 60) return &kHostVersion60;
  if (version == 50) return &kHostVersion50;
  return nullptr;
}

}  // namespace lmcheck
