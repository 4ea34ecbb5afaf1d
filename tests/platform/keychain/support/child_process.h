// Runs programs to completion for the keychain and crypto tests: secret-tool,
// openssl, python scripts, and this test binary again with another
// environment, through tests/support's runCommand. No shell is involved; argv
// goes to execve as is.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keychain_test {

// Set in the environment of a test binary re-run as a child: it names the
// ChildMode test that the child runs.
inline constexpr const char* kChildModeVariable = "PEXAMO_KEYCHAIN_CHILD";

struct ChildResult {
  int exitCode = -1;  // -1 when a signal ended the child or it timed out
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
  bool succeeded() const { return exitCode == 0; }
};

struct ChildOptions {
  // A value sets the variable, nullopt removes it; the rest is inherited.
  std::map<std::string, std::optional<std::string>> environment;
  // The child (and its process group) is killed after this long.
  std::chrono::milliseconds timeout{30000};
};

// argv[0] is an absolute path or a name looked up in PATH. Throws
// std::system_error when the program cannot be started.
ChildResult runChild(const std::vector<std::string>& argv, std::string_view input = {},
                     const ChildOptions& options = {});

// A program left running in the background (a server, a daemon), with
// `input` on its stdin and its output discarded. The destructor ends it
// (SIGTERM, then SIGKILL) and reaps it. One thread at a time.
class BackgroundChild final {
 public:
  static BackgroundChild start(const std::vector<std::string>& argv, std::string_view input = {});
  BackgroundChild(BackgroundChild&& other) noexcept;
  BackgroundChild& operator=(BackgroundChild&&) = delete;
  BackgroundChild(const BackgroundChild&) = delete;
  ~BackgroundChild();

 private:
  explicit BackgroundChild(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// The running test binary, for re-running one of its tests in a child.
std::string selfExecutable();

// The hexadecimal text of bytes, lower case.
std::string hex(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> unhex(std::string_view text);

}  // namespace keychain_test
