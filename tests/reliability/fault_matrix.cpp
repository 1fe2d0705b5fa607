// The host-fault matrix's program. Without arguments it is the parent: it runs the cases in
// child processes of itself (see fault_matrix.h), reports every case that did not survive,
// lists the cases in which the module was pinned, and prints the figures:
//
//   lm_fault_matrix60.exe [--known FILE]     (lm_fault_matrix50.exe for host version 5)
//
// FILE lists faults that are known and not yet mended, one case name a line (a line that
// starts with "#" is a comment). The program fails when a case fails that is not listed, or
// when a listed case no longer fails (so the list is kept exact). "--child N" runs the cases
// from N on in this process.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/reliability/fault_matrix.h"

namespace {

const DWORD kCaseTimeoutMs = 60000;  // no case takes a second; a hang is ended after this

std::string ProgramPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
}

// One child run: the lines it printed, and how it ended.
struct ChildRun {
  std::vector<std::string> lines;
  bool hung = false;
  DWORD exit_code = 0;
};

ChildRun RunChildProcess(int first) {
  ChildRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    run.exit_code = GetLastError();
    return run;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process = {};
  std::string command = "\"" + ProgramPath() + "\" --child " + std::to_string(first);
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    run.exit_code = GetLastError();
    CloseHandle(read_end);
    CloseHandle(write_end);
    return run;
  }
  CloseHandle(write_end);
  CloseHandle(process.hThread);

  std::string pending;
  DWORD last_progress = GetTickCount();
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;  // ended
    if (available == 0) {
      if (GetTickCount() - last_progress > kCaseTimeoutMs) {
        run.hung = true;
        TerminateProcess(process.hProcess, 124);
        break;
      }
      Sleep(2);
      continue;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    pending.append(buffer, got);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      run.lines.push_back(line);
      pending.erase(0, end + 1);
    }
    last_progress = GetTickCount();
  }
  if (!pending.empty()) run.lines.push_back(pending);
  WaitForSingleObject(process.hProcess, 10000);
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(read_end);
  return run;
}

std::set<std::string> ReadKnown(const char* file) {
  std::set<std::string> known;
  if (file == nullptr) return known;
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    std::exit(2);
  }
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '#') continue;  // case names hold '#' themselves
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) known.insert(line);
  }
  return known;
}

std::string VersionTag() { return "v" + std::to_string(LM_HOST_VERSION) + " "; }

int RunParent(const char* known_file) {
  const std::set<std::string> known = ReadKnown(known_file);
  std::vector<matrix::CaseResult> results;
  int total = -1;
  int next = 0;
  int children = 0;
  while (total < 0 || next < total) {
    ++children;
    const ChildRun run = RunChildProcess(next);
    int begun = -1;
    std::string begun_name;
    bool done = false;
    std::string crash;
    for (const std::string& line : run.lines) {
      matrix::CaseResult r;
      if (line.rfind("cases ", 0) == 0) {
        total = std::atoi(line.c_str() + 6);
      } else if (line.rfind("begin ", 0) == 0) {
        begun = std::atoi(line.c_str() + 6);
        const size_t space = line.find(' ', 6);
        begun_name = space == std::string::npos ? "" : line.substr(space + 1);
      } else if (matrix::Parse(line, &r)) {
        results.push_back(r);
        next = r.index + 1;
        begun = -1;
      } else if (line == "done") {
        done = true;
      } else if (line.rfind("crash ", 0) == 0) {
        crash = line.substr(6);
      } else {
        std::printf("  child: %s\n", line.c_str());
      }
    }
    if (total < 0) {
      std::printf("the matrix could not start (exit code %lu)\n", run.exit_code);
      return 1;
    }
    if (begun >= 0) {  // the case that was running when its child ended
      matrix::CaseResult r;
      r.index = begun;
      r.name = begun_name;
      r.outcome = matrix::Outcome::kFailed;
      r.detail = run.hung ? "the host hung"
                          : "the host crashed (" + (crash.empty() ? "exit code " + std::to_string(run.exit_code) : crash) + ")";
      results.push_back(r);
      next = begun + 1;
    } else if (!done && next < total && run.lines.empty()) {
      std::printf("a child ended without a word (exit code %lu)\n", run.exit_code);
      return 1;
    }
    if (done) break;
  }

  int survived = 0, pinned = 0, unexpected = 0;
  // A case's live blocks beyond what the fault itself kept (the block whose free raised
  // before freeing it, a count the host took): lost, unless the module was pinned with them,
  // when they are the objects that the host still holds and that stay alive with it.
  int64_t lost = 0, kept_by_pin = 0, host_kept = 0;
  std::set<std::string> failed_names;
  std::printf("host-fault matrix, host version %d\n", LM_HOST_VERSION);
  for (const matrix::CaseResult& r : results) {
    (r.outcome == matrix::Outcome::kPinned ? kept_by_pin : lost) +=
        r.blocks_lost > 0 ? r.blocks_lost : 0;
    host_kept += r.host_kept;
    if (r.outcome == matrix::Outcome::kSurvived) {
      ++survived;
    } else if (r.outcome == matrix::Outcome::kPinned) {
      ++pinned;
      std::printf("  pinned    %s: %s\n", r.name.c_str(), r.detail.c_str());
    } else {
      failed_names.insert(r.name);
      const bool listed = known.count(VersionTag() + r.name) != 0;
      if (!listed) ++unexpected;
      std::printf("  %s %s: %s\n", listed ? "known    " : "FAILED   ", r.name.c_str(),
                  r.detail.c_str());
    }
  }
  // Per call: its cases and how many survived (the name up to " #" names the call).
  std::vector<std::pair<std::string, std::pair<int, int>>> per_call;
  for (const matrix::CaseResult& r : results) {
    const std::string call = r.name.substr(0, r.name.find(" #"));
    if (per_call.empty() || per_call.back().first != call) per_call.push_back({call, {0, 0}});
    ++per_call.back().second.first;
    if (r.outcome != matrix::Outcome::kFailed) ++per_call.back().second.second;
  }
  for (const auto& c : per_call) {
    std::printf("  %-32s %4d cases, %4d survived or pinned\n", c.first.c_str(), c.second.first,
                c.second.second);
  }
  int mended = 0;
  for (const std::string& k : known) {
    if (k.rfind(VersionTag(), 0) != 0) continue;
    if (failed_names.count(k.substr(VersionTag().size())) != 0) continue;
    ++mended;
    std::printf("  mended    %s: listed as known but no longer fails; drop it from the list\n",
                k.c_str());
  }
  const int failed = static_cast<int>(results.size()) - survived - pinned;
  std::printf("cases run: %d (in %d processes)\n", static_cast<int>(results.size()), children);
  std::printf("survived with correct answers: %d\n", survived);
  std::printf("module pinned, objects kept alive deliberately: %d\n", pinned);
  std::printf("failed: %d (%d of them known)\n", failed, failed - unexpected);
  std::printf("blocks lost beyond the faulted one: %lld (and %lld kept alive with a pinned "
              "module, %lld kept by the faulty host itself)\n",
              static_cast<long long>(lost), static_cast<long long>(kept_by_pin),
              static_cast<long long>(host_kept));
  std::printf("figures, host version %d: %d cases, %d survived, %d pinned, %d failed (goal 0), "
              "%lld blocks lost beyond the faulted one (goal 0)\n",
              LM_HOST_VERSION, static_cast<int>(results.size()), survived, pinned, failed,
              static_cast<long long>(lost));
  return unexpected == 0 && mended == 0 && static_cast<int>(results.size()) == total ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* known = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--child" && i + 1 < argc) return matrix::RunChild(std::atoi(argv[i + 1]));
    if (arg == "--known" && i + 1 < argc) known = argv[++i];
  }
  return RunParent(known);
}
