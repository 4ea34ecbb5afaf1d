// Runs a program under strace and hands back the system calls it made, so
// that a test can check how a program uses the file system (which files it
// opens for writing, what it renames), or stop it at a chosen call.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace pexamo::test {

// One traced call as strace printed it: the call's name and the whole line
// (arguments and result), one line per call with -f's pid in front; a call
// that strace printed in two halves (another thread's call came between)
// is one line again, in the place of its first half.
struct TracedCall {
  std::string name;
  std::string line;
  // The quoted string arguments in order (paths), unescaped as far as
  // strace's escapes for plain paths go.
  std::vector<std::string> paths;
};

struct SyscallTrace {
  // False when strace is missing or may not trace here (no ptrace in a
  // container): `whyNot` says which, and the test should skip.
  bool traced = false;
  std::string whyNot;
  CommandResult result;  // how strace (and so the program) ended
  std::vector<TracedCall> calls;
};

struct SyscallTraceOptions {
  // strace's -e trace= set, e.g. "/^(openat|rename)$" (a regular
  // expression after the slash; no closing slash).
  std::string calls;
  // Optional -e inject= expression, e.g. "/^rename:signal=SIGKILL".
  std::string inject;
  CommandOptions command;
};

// Runs argv to its end under `strace -f`, following its threads and
// children.
SyscallTrace traceSyscalls(const std::vector<std::string>& argv,
                           const SyscallTraceOptions& options);

}  // namespace pexamo::test
