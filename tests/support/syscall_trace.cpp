#include "tests/support/syscall_trace.h"

#include <cctype>
#include <fstream>
#include <map>
#include <string_view>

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
  // -f splits a call that another thread's call interrupts into "<pid>
  // name(args <unfinished ...>" and, later, "<pid> <... name resumed>rest":
  // the call keeps its place and gets its whole line once it resumes.
  std::map<std::string, std::size_t> unfinished;  // pid -> index in calls
  static constexpr std::string_view kUnfinished = " <unfinished ...>";
  while (std::getline(in, line)) {
    const auto pid = line.substr(0, line.find(' '));
    if (const auto resumed = line.find(" resumed>");
        resumed != std::string::npos && line.find("<... ") != std::string::npos) {
      const auto it = unfinished.find(pid);
      if (it == unfinished.end()) continue;
      auto& call = trace.calls[it->second];
      call.line += line.substr(resumed + 9);
      call.paths = parseLine(call.line).paths;
      unfinished.erase(it);
      continue;
    }
    const bool split = line.ends_with(kUnfinished);
    if (split) line.resize(line.size() - kUnfinished.size());
    const auto call = parseLine(line);
    if (call.name.empty()) continue;
    if (split) unfinished[pid] = trace.calls.size();
    trace.calls.push_back(call);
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
