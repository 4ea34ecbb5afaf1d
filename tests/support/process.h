// Child processes for the tests: servers that run in the background and tools
// that run to completion. No shell is ever involved; argv goes to execve as is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexamo::test {

using Clock = std::chrono::steady_clock;

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // the exit code when the child exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool exited() const { return signal == 0 && code >= 0; }
  bool succeeded() const { return exited() && code == 0; }
  std::string describe() const;
};

// Changes to the inherited environment: a value sets the variable, nullopt
// removes it. GoogleTest's sharding and output variables are never inherited
// (a change may still set them): a child, such as the test binary run again
// for one named test, is not a shard of the test's entry, and its results do
// not replace the entry's own.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is a path or a name looked up in PATH
  // stdout and stderr are appended here (created 0600); empty: /dev/null.
  std::filesystem::path outputFile;
  EnvironmentChanges environment;
  bool clearEnvironment = false;           // start from an empty environment
  std::filesystem::path workingDirectory;  // empty: the caller's
  // stdin is a pipe whose write end only this object holds: the child reads
  // end-of-file when the Process is stopped or the test process dies, however
  // it dies. Otherwise stdin is /dev/null.
  bool stdinLifeline = false;
  // The child gets SIGTERM when the thread that spawned it ends (the kernel
  // ties this to the thread, not the process): use only from a thread that
  // lives as long as the child, such as the test's main thread.
  bool terminateWithParentThread = false;
};

struct CommandOptions {
  EnvironmentChanges environment;
  bool clearEnvironment = false;
  std::filesystem::path workingDirectory;
  // The command (and its process group) is killed after this long.
  Clock::duration timeout = std::chrono::seconds(60);
  // At the timeout, where the command's threads stood (threadStacks() in
  // bounded_wait.h) is appended to its stderrText before it is killed.
  bool reportStacksOnTimeout = true;
};

struct CommandResult {
  int exitCode = -1;  // -1 when it was killed by a signal
  int signal = 0;
  bool timedOut = false;  // stderrText then ends with where its threads stood
  std::string stdoutText;
  std::string stderrText;
  ExitStatus status() const { return {exitCode, signal}; }
};

// A child process that leads its own process group. Stopping it signals the
// whole group, so helpers the child started go with it. The destructor stops
// it. In a forked copy of the test process (a crash or death test child) the
// object does nothing to the child: only the process that spawned it may
// signal or reap it. Movable, not copyable; one thread at a time may use an
// instance.
class Process final {
 public:
  // Throws std::system_error when the program cannot be started (including a
  // failed exec, which is reported by the child before it exits).
  static Process spawn(const SpawnOptions& options);

  Process() = default;  // no child
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // False once the child has ended (it may not be reaped yet).
  bool isRunning();
  // Waits until the child ends, then reaps it and kills what is left of its
  // group. nullopt when the timeout passed first.
  std::optional<ExitStatus> waitFor(Clock::duration timeout);
  // Sends `signal` to the child's process group while the child is alive.
  void signalGroup(int signal);
  // SIGTERM to the group, then SIGKILL when it has not ended after `grace`.
  // Returns how the child ended; repeated calls return the same status.
  ExitStatus stop(Clock::duration grace = std::chrono::seconds(5));
  // Closes our end of the stdin lifeline (the child sees end-of-file).
  void closeLifeline();

 private:
  friend CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input,
                                  const CommandOptions& options);
  Process(pid_t pid, int lifeline);
  bool hasEnded();  // waitid without reaping, so the pid stays reserved
  ExitStatus reap();
  void release();

  bool ownedHere() const;

  pid_t pid_ = -1;
  pid_t owner_ = -1;  // the process that spawned the child
  int lifeline_ = -1;
  std::optional<ExitStatus> status_;
};

// Runs a command to completion, feeding it `input` on stdin and collecting its
// stdout and stderr. Callable from any thread. Throws std::system_error when
// the program cannot be started.
CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input = {},
                         const CommandOptions& options = {});

// The absolute path of a program: `name` itself when it holds a slash, else the
// first executable match in PATH, then in /usr/sbin, /usr/bin, /sbin and /bin
// (sbin is often not in a user's PATH). nullopt when there is none.
std::optional<std::filesystem::path> findProgram(std::string_view name);

}  // namespace pexamo::test
