#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/support/bounded_wait.h"

extern char** environ;

namespace pexamo::test {
namespace {

// Owns one file descriptor.
class Fd final {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::pair<Fd, Fd> makePipe(int extraFlags = 0) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | extraFlags) != 0) throwErrno(errno, "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

Fd openOrThrow(const std::filesystem::path& path, int flags, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throwErrno(errno, "open " + path.string());
  return Fd(fd);
}

// Everything execve needs, built before fork: the child may not allocate.
struct PreparedExec {
  std::string path;
  std::vector<std::string> argStorage;
  std::vector<char*> argv;
  std::vector<std::string> envStorage;
  std::vector<char*> envp;
  std::string workingDirectory;
};

// What GoogleTest reads of a test entry's run: its shard, and where the test
// guard has it write its results.
constexpr const char* kEntryVariables[] = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
                                          "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT"};

PreparedExec prepare(const std::vector<std::string>& argv, const EnvironmentChanges& changes,
                     bool clearEnvironment, const std::filesystem::path& workingDirectory) {
  if (argv.empty()) throwErrno(EINVAL, "spawn: empty argv");
  PreparedExec exec;
  const auto program = findProgram(argv[0]);
  if (!program) throwErrno(ENOENT, "spawn: program not found: " + argv[0]);
  exec.path = program->string();
  exec.argStorage = argv;
  for (auto& arg : exec.argStorage) exec.argv.push_back(arg.data());
  exec.argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  if (!clearEnvironment) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    // The test's entry may be one shard of its binary, which GoogleTest reads
    // from these variables. A child is never a shard of it: the binary run
    // again for one named test would otherwise run that test only in the
    // shard the test falls in, and in every other shard nothing at all. Nor
    // does it write its results where the entry's own go.
    for (const char* name : kEntryVariables) env.erase(name);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  for (const auto& [name, value] : env) exec.envStorage.push_back(name + "=" + value);
  for (auto& entry : exec.envStorage) exec.envp.push_back(entry.data());
  exec.envp.push_back(nullptr);
  exec.workingDirectory = workingDirectory.string();
  return exec;
}

// What a child reports through its error pipe when it cannot exec.
struct ChildFailure {
  int stage;  // 1: chdir, 2: exec
  int error;
};

// Forks and execs with the given descriptors as stdin, stdout and stderr. The
// child leads a new process group. Async-signal-safe calls only after fork.
pid_t forkExec(const PreparedExec& exec, int in, int out, int err, bool deathSignal) {
  auto [errorRead, errorWrite] = makePipe();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throwErrno(errno, "fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    if (deathSignal) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(126);
    }
    // Ignored signals and the blocked mask survive exec; the test process may
    // ignore SIGPIPE or block signals in this thread.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction action = {};
      action.sa_handler = SIG_DFL;
      ::sigaction(sig, &action, nullptr);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Descriptors other code opened without O_CLOEXEC must not leak into peers.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ChildFailure failure{};
    if (!exec.workingDirectory.empty() && ::chdir(exec.workingDirectory.c_str()) != 0) {
      failure = {1, errno};
    } else {
      ::execve(exec.path.c_str(), exec.argv.data(), exec.envp.data());
      failure = {2, errno};
    }
    [[maybe_unused]] const auto written = ::write(errorWrite.get(), &failure, sizeof failure);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win; both set the same group
  errorWrite.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(errorRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throwErrno(failure.error, (failure.stage == 1 ? "chdir " + exec.workingDirectory + " for "
                                                  : std::string("exec ")) +
                                  exec.path);
  }
  return pid;
}

ExitStatus fromWaitStatus(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {};
}

void sleepBackoff(std::chrono::milliseconds& step, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return;
  std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
  step = std::min(step * 2, std::chrono::milliseconds(20));
}

// Writes to a pipe without letting SIGPIPE end the test process when the
// reader has gone: the signal is blocked in this thread and, if this write
// raised it, consumed.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !wasPending) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) {
    const char* name = sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  if (code >= 0) return "exited with code " + std::to_string(code);
  return "still running";
}

std::optional<std::filesystem::path> findProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string text(name);
  if (text.find('/') != std::string::npos) {
    if (::access(text.c_str(), X_OK) == 0) return std::filesystem::path(text);
    return std::nullopt;
  }
  std::string dirs;
  if (const char* path = std::getenv("PATH")) dirs = path;
  dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / text;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Process Process::spawn(const SpawnOptions& options) {
  const auto exec = prepare(options.argv, options.environment, options.clearEnvironment,
                            options.workingDirectory);
  Fd output = options.outputFile.empty()
                  ? openOrThrow("/dev/null", O_WRONLY)
                  : openOrThrow(options.outputFile, O_WRONLY | O_CREAT | O_APPEND);
  Fd input;
  Fd lifeline;
  if (options.stdinLifeline) {
    auto [readEnd, writeEnd] = makePipe();
    input = std::move(readEnd);
    lifeline = std::move(writeEnd);
  } else {
    input = openOrThrow("/dev/null", O_RDONLY);
  }
  const pid_t pid =
      forkExec(exec, input.get(), output.get(), output.get(), options.terminateWithParentThread);
  return Process(pid, lifeline.release());
}

Process::Process(pid_t pid, int lifeline) : pid_(pid), owner_(::getpid()), lifeline_(lifeline) {}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      owner_(other.owner_),
      lifeline_(std::exchange(other.lifeline_, -1)),
      status_(std::move(other.status_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    owner_ = other.owner_;
    lifeline_ = std::exchange(other.lifeline_, -1);
    status_ = std::move(other.status_);
  }
  return *this;
}

Process::~Process() {
  release();
}

bool Process::ownedHere() const {
  return pid_ > 0 && owner_ == ::getpid();
}

void Process::release() {
  if (ownedHere() && !status_) stop();
  closeLifeline();
  pid_ = -1;
}

void Process::closeLifeline() {
  if (lifeline_ >= 0) {
    ::close(lifeline_);
    lifeline_ = -1;
  }
}

bool Process::hasEnded() {
  if (status_) return true;
  if (!ownedHere()) return false;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Someone else reaped it (a SIGCHLD handler); it has ended all the same.
    status_ = ExitStatus{};
    return true;
  }
  return info.si_pid == pid_;
}

ExitStatus Process::reap() {
  // The ended leader is still a zombie, so its pid cannot have been reused and
  // the group id still names only our child's group.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  status_ = got == pid_ ? fromWaitStatus(status) : ExitStatus{};
  return *status_;
}

bool Process::isRunning() {
  return ownedHere() && !hasEnded();
}

std::optional<ExitStatus> Process::waitFor(Clock::duration timeout) {
  if (!ownedHere()) return std::nullopt;
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  while (true) {
    if (hasEnded()) return status_ ? *status_ : reap();
    if (Clock::now() >= deadline) return std::nullopt;
    sleepBackoff(step, deadline);
  }
}

void Process::signalGroup(int signal) {
  if (ownedHere() && !status_) ::kill(-pid_, signal);
}

ExitStatus Process::stop(Clock::duration grace) {
  if (!ownedHere()) return {};
  if (status_) return *status_;
  signalGroup(SIGTERM);
  signalGroup(SIGCONT);
  if (auto status = waitFor(grace)) return *status;
  signalGroup(SIGKILL);
  if (auto status = waitFor(std::chrono::seconds(30))) return *status;
  return {};
}

CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input,
                         const CommandOptions& options) {
  const auto exec =
      prepare(argv, options.environment, options.clearEnvironment, options.workingDirectory);
  auto [inRead, inWrite] = makePipe();
  auto [outRead, outWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();
  Process process(forkExec(exec, inRead.get(), outWrite.get(), errWrite.get(), false), -1);
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  for (const Fd* fd : {&inWrite, &outRead, &errRead}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) inWrite.reset();

  CommandResult result;
  const auto deadline = Clock::now() + options.timeout;
  std::array<char, 65536> buffer{};
  // Reads what is there now; closes the pipe at end-of-file.
  const auto drain = [&](Fd& fd, std::string& into) {
    while (fd) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      } else if (errno == EAGAIN) {
        return;
      }
    }
  };
  std::size_t written = 0;
  while (outRead || errRead || inWrite) {
    const auto now = Clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (inWrite) fds[count++] = {inWrite.get(), POLLOUT, 0};
    if (outRead) fds[count++] = {outRead.get(), POLLIN, 0};
    if (errRead) fds[count++] = {errRead.get(), POLLIN, 0};
    // A short tick so that a child whose own children keep our pipes open is
    // still noticed when it ends.
    const auto tick = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    const int ready =
        ::poll(fds.data(), count,
               static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(tick).count()));
    if (ready < 0 && errno != EINTR) throwErrno(errno, "poll");
    if (inWrite) {
      const ssize_t n =
          writeNoSigpipe(inWrite.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        inWrite.reset();
      }
    }
    drain(outRead, result.stdoutText);
    drain(errRead, result.stderrText);
    if (process.hasEnded()) {
      // Leftover members of its group are killed when it is reaped; what they
      // and the child wrote is still in the pipes.
      process.waitFor(std::chrono::seconds(30));
      drain(outRead, result.stdoutText);
      drain(errRead, result.stderrText);
      break;
    }
  }
  if (result.timedOut) {
    if (options.reportStacksOnTimeout) {
      result.stderrText += "\n" + argv[0] + " (pid " + std::to_string(process.pid()) +
                           ") did not end within its timeout; where its threads stood:\n" +
                           threadStacks(process.pid());
    }
    process.signalGroup(SIGKILL);
  }
  const auto status =
      process.waitFor(result.timedOut ? std::chrono::seconds(30)
                                      : std::max<Clock::duration>(deadline - Clock::now(), {}));
  if (!status) {
    result.timedOut = true;
    process.stop(std::chrono::seconds(0));
  }
  const ExitStatus final = process.stop();
  result.exitCode = final.code;
  result.signal = final.signal;
  return result;
}

}  // namespace pexamo::test
