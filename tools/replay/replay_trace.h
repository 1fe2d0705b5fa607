// Reading a trace for the replay: one event a line (L/Q with a path, B, A), '#' comments,
// LF line ends; a path is the rest of its line, byte for byte. Empty lines are skipped.
#pragma once
#include <string>
#include <vector>

struct TraceEvent {
  char kind;         // 'L', 'Q', 'B' or 'A'
  std::string path;  // for L and Q
};

// False, with the reason (file and line), for a file that cannot be read or a line that is
// not an event.
bool ReadTrace(const std::string& file, std::vector<TraceEvent>* events, std::string* error);
