// The host-fault matrix: every call the plug-in makes into the host and the OS during its
// start-up, two compiles and its shut-down is made, in turn and on each of its calls, to
// raise before it does anything, to raise after it did its work, or to answer or behave
// oddly. After each case the host is checked from outside (see fault_matrix_case.cpp).
//
// The matrix runs in child processes of one program: a child runs the cases from a given
// one on and prints a line per case; a case that crashes or hangs its child ends that child
// (the parent reports it as a failed case and starts a new child after it), and a case that
// leaves the process in a state the next case cannot start from ends its child too.
#pragma once
#include <cstdint>
#include <string>

namespace matrix {

enum class Outcome {
  kSurvived,  // alive, correct answers, nothing lost, nothing freed twice
  kPinned,    // the module stayed mapped after the unload: kept alive deliberately
  kFailed,
};

struct CaseResult {
  int index = 0;
  Outcome outcome = Outcome::kFailed;
  int64_t blocks_lost = 0;  // blocks of the memory manager the case left live
  int64_t host_kept = 0;    // further blocks the fault itself kept (the host's, not lost)
  bool clean = true;        // the process is fit for the next case
  std::string name;
  std::string detail;  // why it failed, or what pinning kept
};

// One line of the child's report, and back.
std::string Format(const CaseResult& result);
bool Parse(const std::string& line, CaseResult* result);

// The child: builds the case list, runs the cases from `first` on while the process stays
// fit, printing "cases N", then "begin I" and a result line for each case, and "done" at
// the very end. Returns the process's exit code.
int RunChild(int first);

}  // namespace matrix
