#include "tests/support/syscall_trace.h"

#include <cctype>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace pexamo::test {
namespace {

// The quoted arguments of one strace line; strace writes paths with C
// escapes, of which only \" and \\ can appear in the paths tests use.
std::vector<std::string> quotedArguments(const std::string& line) {
  std::vector<std::string> found;
  const auto open = line.find('(');
  if (open == std::string::npos) return found;
  bool inside = false;
  std::string current;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (!inside) {
      if (c == '"') {
        inside = true;
        current.clear();
      } else if (c == ')') {
        break;
      }
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      current.push_back(line[++i]);
    } else if (c == '"') {
      inside = false;
      found.push_back(current);
    } else {
      current.push_back(c);
    }
  }
  return found;
}

TracedCall parseLine(const std::string& line) {
  TracedCall call;
  call.line = line;
  // "<pid> name(args) = result", or without the pid for the first process.
  std::size_t start = 0;
  while (start < line.size() && (std::isdigit(static_cast<unsigned char>(line[start])) != 0)) {
    ++start;
  }
  while (start < line.size() && line[start] == ' ') ++start;
  const auto open = line.find('(', start);
  if (open == std::string::npos) return call;
  const auto name = line.substr(start, open - start);
  // Signals ("--- SIGSEGV {...") and resumed halves ("<... rename resumed>")
  // are not calls of their own.
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return call;
  }
  call.name = name;
  call.paths = quotedArguments(line);
  return call;
}

}  // namespace

SyscallTrace traceSyscalls(const std::vector<std::string>& argv,
                           const SyscallTraceOptions& options) {
  SyscallTrace trace;
  const auto strace = findProgram("strace");
  if (!strace) {
    trace.whyNot = "strace is not installed (scripts/install-deps installs it)";
    return trace;
  }
  const TempDir dir("syscall-trace");
  const auto output = dir / "trace";
  std::vector<std::string> command = {
      strace->string(),        "-f", "-qq", "-s", "4096", "-o", output.string(), "-e",
      "trace=" + options.calls};
  if (!options.inject.empty()) {
    command.push_back("-e");
    command.push_back("inject=" + options.inject);
  }
  command.push_back("--");
  command.insert(command.end(), argv.begin(), argv.end());
  trace.result = runCommand(command, {}, options.command);

  std::ifstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const auto call = parseLine(line);
    if (!call.name.empty()) trace.calls.push_back(call);
  }
  // strace says why it could not start or attach; the program never ran.
  const auto& errors = trace.result.stderrText;
  if (trace.calls.empty() && (errors.find("ptrace") != std::string::npos ||
                              errors.find("Operation not permitted") != std::string::npos)) {
    trace.whyNot = "strace cannot trace in this environment: " + errors;
    return trace;
  }
  trace.traced = true;
  return trace;
}

}  // namespace pexamo::test
