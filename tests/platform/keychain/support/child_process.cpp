/*
 * Runs helper programs for the tests in two ways. runChild hands the work to the shared runCommand
 * and repacks its result once the program has ended, while BackgroundChild::start spawns directly,
 * feeds stdin through a pipe and returns an object that owns the pid. Destroying that object stops
 * and reaps the process. The remaining functions find the running binary and convert bytes to and
 * from hex text.
 */
#include "tests/platform/keychain/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tests/support/process.h"

extern char** environ;

namespace keychain_test {
namespace {

class Fd final {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::pair<Fd, Fd> makePipe() {
  int fds[2];
  // Close-on-exec keeps the write end out of the spawned program; if it inherited its own copy, it
  // would never see end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// The result points into texts, so texts must outlive it and stay unmodified. The null at the end
// is the terminator that exec-style calls require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, std::string_view input,
                     const ChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("runChild: empty argv");
  // Kept from before: the test process ignores SIGPIPE from its first child on.
  static const bool sigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipeIgnored;
  pexamo::test::CommandOptions command;
  command.environment = options.environment;
  command.timeout = options.timeout;
  pexamo::test::CommandResult ran = pexamo::test::runCommand(argv, input, command);
  ChildResult result;
  // Forces -1 on a timeout, so succeeded() is false whatever code runCommand reported.
  result.exitCode = ran.timedOut ? -1 : ran.exitCode;
  result.signal = ran.signal;
  result.timedOut = ran.timedOut;
  result.out = std::move(ran.stdoutText);
  result.err = std::move(ran.stderrText);
  return result;
}

BackgroundChild BackgroundChild::start(const std::vector<std::string>& argv,
                                       std::string_view input) {
  auto [inRead, inWrite] = makePipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so descriptor 0 survives the exec.
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> argPointers = pointers(args);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "spawn " + argv[0]);
  // With the parent's read end gone, a write fails once the child has closed its stdin, instead of
  // filling the pipe and blocking.
  inRead.reset();
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(inWrite.get(), input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // inWrite closes on return, which gives the child end of input.
  return BackgroundChild(pid);
}

BackgroundChild::BackgroundChild(BackgroundChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

BackgroundChild::~BackgroundChild() {
  // A moved-from object holds -1, and kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Polls 100 times, 20 ms apart, so the child gets about two seconds to exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string selfExecutable() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// Takes two digits at a time and drops an odd last one: "0aff1" gives 0x0a, 0xff.
std::vector<unsigned char> unhex(std::string_view text) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(
        static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

}  // namespace keychain_test
