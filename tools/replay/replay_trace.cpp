#include "tools/replay/replay_trace.h"

#include <fstream>
#include <sstream>

bool ReadTrace(const std::string& file, std::vector<TraceEvent>* events, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot open " + file;
    return false;
  }
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const char kind = line[0];
    if ((kind == 'L' || kind == 'Q') && line.size() >= 2 && line[1] == ' ') {
      events->push_back({kind, line.substr(2)});
    } else if ((kind == 'B' || kind == 'A') && line.size() == 1) {
      events->push_back({kind, std::string()});
    } else {
      *error = file + ":" + std::to_string(number) + ": not an event: " + line.substr(0, 80);
      return false;
    }
  }
  return true;
}
