// The stand-in host program of one host version folder (LM_HOST_VERSION).
#include <iostream>

#include "host/program/commands.h"

int main(int argc, char** argv) {
  return lmhost::RunHost(std::vector<std::string>(argv + 1, argv + argc), LM_HOST_VERSION, std::cout,
                         std::cerr);
}
