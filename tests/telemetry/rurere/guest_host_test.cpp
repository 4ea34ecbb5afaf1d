// The SDK and the HTTP library are guests in their host's process. A host
// program (children/guest_host.cpp) lets them do their usual work against
// loopback servers; these tests look at what they left behind:
// - no descriptor a program the host runs would inherit: every descriptor
//   they open is close-on-exec, whether it lives for the process or for one
//   read (each call that makes one is traced);
// - threads that leave the host's signals to the host: each blocks the
//   asynchronous signals but not the faults or the parking signal, and
//   carries a name of its own, not its creator's;
// - a SIGTERM sent to the process reaches the host's own waiting thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/built_file.h"
#include "tests/support/httpbin_server.h"
#include "tests/support/process.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/websocket_server.h"

namespace {

using pexamo::test::CommandOptions;
using pexamo::test::CommandResult;

std::vector<std::string> guestHost(const std::string& mode) {
  return {pexamo::test::builtFile(RURERE_GUEST_HOST), mode,
          pexamo::test::HttpbinServer::shared()->baseUrl(),
          pexamo::test::WebSocketServer::shared()->url("/")};
}

// Each host stores what it captures in a directory of its own.
CommandOptions guestOptions(const pexamo::test::TempDir& caches) {
  CommandOptions options;
  options.environment["XDG_CACHE_HOME"] = caches.path().string();
  options.timeout = std::chrono::seconds(180);
  // The host's own exit code and signals decide; the sanitizers' reports
  // would only hide them.
  options.environment["ASAN_OPTIONS"] = "handle_segv=0:handle_abort=0:detect_leaks=0";
  return options;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& word) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(word + " ", 0) == 0) found.push_back(line);
  }
  return found;
}

// What the calls that make descriptors set to keep them from a program the
// process runs; a call of these that succeeds without its flag makes an
// inheritable descriptor (dup and pipe have none to set).
const std::map<std::string, std::string> kCloseOnExecFlag = {
    {"open", "O_CLOEXEC"},
    {"openat", "O_CLOEXEC"},
    {"openat2", "O_CLOEXEC"},
    {"creat", "O_CLOEXEC"},
    {"socket", "SOCK_CLOEXEC"},
    {"socketpair", "SOCK_CLOEXEC"},
    {"accept", "SOCK_CLOEXEC"},
    {"accept4", "SOCK_CLOEXEC"},
    {"pipe", "O_CLOEXEC"},
    {"pipe2", "O_CLOEXEC"},
    {"eventfd", "EFD_CLOEXEC"},
    {"eventfd2", "EFD_CLOEXEC"},
    {"inotify_init", "IN_CLOEXEC"},
    {"inotify_init1", "IN_CLOEXEC"},
    {"timerfd_create", "TFD_CLOEXEC"},
    {"epoll_create", "EPOLL_CLOEXEC"},
    {"epoll_create1", "EPOLL_CLOEXEC"},
    {"memfd_create", "MFD_CLOEXEC"},
    {"signalfd", "SFD_CLOEXEC"},
    {"signalfd4", "SFD_CLOEXEC"},
    {"dup", "O_CLOEXEC"},
    {"dup2", "O_CLOEXEC"},
    {"dup3", "O_CLOEXEC"},
};

bool succeeded(const std::string& line) {
  const auto result = line.rfind(") = ");
  return result != std::string::npos && line.compare(result + 4, 1, "-") != 0 &&
         line.compare(result + 4, 1, "?") != 0;
}

// Every call that made a descriptor while the SDK and the HTTP library
// worked (between the host's marks) asked for close-on-exec. Made where no
// hook of ours reaches, and named in the README: libcurl's own socket pairs
// (a multi handle's wake-up pair, a name lookup's pair), and the files that
// OpenSSL and the C library read once per process (OpenSSL's configuration,
// the character-set cache newlocale loads).
const char* const kReadOncePerProcess[] = {"/openssl.cnf\"", "/gconv-modules.cache\""};

TEST(GuestHostTest, EveryDescriptorTheLibrariesOpenIsCloseOnExec) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "the tracer and ThreadSanitizer's memory layout do not mix; the other builds "
                  "trace the host";
#endif
  std::string calls = "/^(";
  for (const auto& [name, flag] : kCloseOnExecFlag) calls += name + "|";
  calls.back() = ')';
  calls += "$";
  const pexamo::test::TempDir caches("guest-host");
  const auto trace = pexamo::test::traceSyscalls(guestHost("work"),
                                                 {.calls = calls, .command = guestOptions(caches)});
  if (!trace.traced) GTEST_SKIP() << trace.whyNot;
  ASSERT_TRUE(trace.result.status().succeeded())
      << trace.result.status().describe() << "\n"
      << trace.result.stdoutText << trace.result.stderrText.substr(0, 4000);

  bool working = false;
  int made = 0;
  int libcurlPairs = 0;
  std::vector<std::string> inheritable;
  for (const auto& call : trace.calls) {
    const bool isMark = !call.paths.empty() && call.paths[0].rfind("/guest-host-work/", 0) == 0;
    if (isMark) working = call.paths[0].ends_with("begin");
    if (isMark || !working || !succeeded(call.line)) continue;
    ++made;
    if (call.line.find(kCloseOnExecFlag.at(call.name)) != std::string::npos) continue;
    if (call.name == "socketpair") {
      ++libcurlPairs;
      continue;
    }
    if (std::any_of(std::begin(kReadOncePerProcess), std::end(kReadOncePerProcess),
                    [&](const char* file) { return call.line.find(file) != std::string::npos; })) {
      continue;
    }
    inheritable.push_back(call.line);
  }
  EXPECT_GT(made, 10) << "the host's marks were not seen";
  EXPECT_TRUE(inheritable.empty())
      << inheritable.size() << " of " << made << " descriptors made inheritable, e.g.:\n"
      << [&] {
           std::string some;
           for (std::size_t i = 0; i < inheritable.size() && i < 20; ++i) {
             some += inheritable[i] + "\n";
           }
           return some;
         }();
  RecordProperty("libcurl_socket_pairs", libcurlPairs);
}

std::string eachOnALine(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// What is still open once the work is done (connections kept for reuse, the
// WebSocket, watchers) is close-on-exec too: only libcurl's wake-up pairs
// (local sockets) may be inherited.
TEST(GuestHostTest, NothingLeftOpenIsInheritable) {
  const pexamo::test::TempDir caches("guest-host");
  const CommandResult result =
      pexamo::test::runCommand(guestHost("descriptors"), {}, guestOptions(caches));
  ASSERT_TRUE(result.status().succeeded())
      << result.status().describe() << "\n"
      << result.stdoutText << result.stderrText.substr(0, 4000);
  std::vector<std::string> faults;
  for (const auto& line : linesStartingWith(result.stdoutText, "inheritable")) {
    std::istringstream words(line);
    std::string word;
    int fd = -1;
    int domain = -1;
    words >> word >> fd >> domain;
    if (domain != AF_UNIX) faults.push_back(line);
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " inheritable:\n" << eachOnALine(faults);
}

bool blocks(std::uint64_t mask, int signal) {
  return (mask >> (signal - 1) & 1) != 0;
}

// Every thread that is not the host's blocks the signals a host may wait
// for or handle itself, leaves the faults and the parking signal
// deliverable, and has a name of its own.
TEST(GuestHostTest, LibraryThreadsBlockTheHostsSignalsAndCarryTheirOwnNames) {
  const pexamo::test::TempDir caches("guest-host");
  const CommandResult result =
      pexamo::test::runCommand(guestHost("threads"), {}, guestOptions(caches));
  ASSERT_TRUE(result.status().succeeded())
      << result.status().describe() << "\n"
      << result.stdoutText << result.stderrText.substr(0, 4000);
  const auto parkingLines = linesStartingWith(result.stdoutText, "parking");
  ASSERT_EQ(parkingLines.size(), 1u) << result.stdoutText;
  const int parking = std::stoi(parkingLines[0].substr(8));

  int library = 0;
  std::vector<std::string> faults;
  for (const auto& line : linesStartingWith(result.stdoutText, "thread")) {
    std::istringstream words(line);
    std::string word, kind, mask, name;
    int tid = 0;
    words >> word >> tid >> kind >> mask;
    std::getline(words >> std::ws, name);
    if (kind != "library") continue;
    const std::uint64_t blocked = std::stoull(mask, nullptr, 16);
#if defined(PEXAMO_TSAN)
    // ThreadSanitizer's own background thread, started by the first
    // pthread_create, blocks every signal, the faults too.
    if (blocks(blocked, SIGSEGV) && blocks(blocked, SIGBUS)) continue;
#endif
    ++library;
    std::string wrong;
    if (name == "guest-host") wrong += " keeps its creator's name;";
    for (const int signal :
         {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM, SIGCHLD}) {
      if (!blocks(blocked, signal)) wrong += " leaves " + std::string(sigabbrev_np(signal)) + ";";
    }
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
      if (blocks(blocked, signal)) wrong += " blocks " + std::string(sigabbrev_np(signal)) + ";";
    }
    // The sampler blocks the parking signal while it holds others parked
    // (so that a crash cannot park it then), and only then.
    const bool sampler = name.rfind("do.vododi.Sampl", 0) == 0;
    if (parking > 0 && blocks(blocked, parking) && !sampler) {
      wrong += " blocks the parking signal;";
    }
    if (!wrong.empty()) faults.push_back(line + ":" + wrong);
  }
  EXPECT_GT(library, 5) << result.stdoutText;
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << library << " threads:\n"
                              << eachOnALine(faults);
}

// A daemon's way: SIGTERM blocked and taken by sigwaitinfo on one thread.
// The signal sent to the process reaches that thread, not one of the
// libraries', and the host ends as it chose to.
TEST(GuestHostTest, ASignalSentToTheProcessReachesTheHostsThread) {
  const pexamo::test::TempDir caches("guest-host");
  const CommandResult result =
      pexamo::test::runCommand(guestHost("sigterm"), {}, guestOptions(caches));
  EXPECT_TRUE(result.status().succeeded())
      << result.status().describe() << "\n"
      << result.stdoutText << result.stderrText.substr(0, 4000);
  EXPECT_NE(result.stdoutText.find("host took 15"), std::string::npos) << result.stdoutText;
}

}  // namespace
