// Prints the message box's texts of both builds, one a line (missing, unexpected; version 6
// then 5), as the plug-in's own constants spell them, for the check of the user's read-me.
#include <cstdio>
#include <initializer_list>

#include "lmcheck/host_version.h"

int main() {
  for (const lmcheck::HostVersion* v : {&lmcheck::kHostVersion60, &lmcheck::kHostVersion50})
    std::printf("%s\n%s\n", v->missing_text, v->unexpected_text);
  return 0;
}
