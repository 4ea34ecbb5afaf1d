/*
 * Implements the shared fixtures. The temporary directory and the environment guard undo their
 * work in their destructors; the guard notes each old value before a change and replays its notes
 * backwards. Children and programs are waited for through the bounded helpers of the test support
 * code, so a hang ends as a test failure.
 */
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/bounded_wait.h"

namespace platform::system::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "pexamo-system-test.XXXXXX").string();
  // mkdtemp writes the chosen name over the six X, so it needs a writable buffer, which then holds
  // the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The calls below take an error code because an exception leaving a destructor would end the
  // program.
  std::error_code ignored;
  // Restore search permission where a test removed it, so removal can descend.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are left out since chmod follows them and could change something outside. The iterator
    // enters a directory only on the next increment, after its mode is restored.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::~ScopedEnvironment() {
  // Backwards, so that a variable set twice gets its first value back: going from A to B to C
  // saves A, then B, and undoing B, then A leaves A.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // No value means the variable was unset, which is not the same as empty.
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnvironment::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // Copied at once, because a later setenv may invalidate the pointer from getenv.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

EnvironmentLookup environmentFrom(std::map<std::string, std::string> values) {
  // The closure owns the table, so the lookup may outlive the caller's map.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

int runInChild(const std::function<int()>& body, bool runExitHandlers) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Runs in a copy of the process: a failed EXPECT in here would not reach the parent's result,
    // so bodies report by their return value.
    const int code = body();
    // exit runs the handlers and flushes the stdio buffers, including those copied from the
    // parent; _exit does neither.
    if (runExitHandlers) std::exit(code);
    ::_exit(code);
  }
  const auto end = pexamo::test::waitForChild(pid);
  if (end.hung) ADD_FAILURE() << end.report;
  return end.waitStatus;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  // The error value has bits outside 07777, so it cannot equal a real mode.
  if (::lstat(path.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

}  // namespace platform::system::testing

namespace platform::system::testing {

std::optional<std::string> runProgram(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& extraEnv) {
  pexamo::test::CommandOptions options;
  for (const auto& [name, value] : extraEnv) options.environment[name] = value;
  pexamo::test::CommandResult result;
  try {
    result = pexamo::test::runCommand(argv, {}, options);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (result.timedOut) ADD_FAILURE() << result.stderrText;
  if (!result.status().succeeded()) return std::nullopt;
  return result.stdoutText;
}

}  // namespace platform::system::testing
