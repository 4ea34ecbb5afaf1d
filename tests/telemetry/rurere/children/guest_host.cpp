// A host program that lets the SDK and the HTTP library do their usual work
// (events, a profiled transaction, sessions, data, download, streamed upload
// and WebSocket requests, reachability), then looks at what they left in its
// process:
//   guest_host descriptors <http base> <ws url>
//       prints "inheritable <fd> <domain> <target>" for each descriptor
//       without close-on-exec that was not open before the SDK started
//       (domain: the socket's address family, or -1)
//   guest_host threads <http base> <ws url>
//       prints "parking <signal>", then "thread <tid> <host|library> <SigBlk
//       in hex> <name>" for every thread, while the transaction still runs
//   guest_host sigterm <http base> <ws url>
//       blocks SIGTERM, SIGINT and SIGHUP, waits for them on a thread of its
//       own with sigwaitinfo, and sends SIGTERM to the process: prints "host
//       took 15" and exits 0 when its own thread got it
// The main thread is named "guest-host", so that a thread that kept its
// creator's name shows. Before and after the work it opens the missing file
// "/guest-host-work/begin" and ".../end", marks a system-call trace can cut
// its window with. Exit code 0 when the work ran.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "net/async/data_task.h"
#include "net/async/download_task.h"
#include "net/core/session.h"
#include "net/features/network_reachability_manager.h"
#include "platform/foundation/stream.h"
#include "platform/system/file_io.h"
#include "platform/urlsession/url_session.h"
#include "platform/urlsession/websocket_task.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"

namespace {

constexpr auto kWait = std::chrono::seconds(60);

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

void mark(const char* name) {
  const std::string path = std::string("/guest-host-work/") + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

void startSdk(const std::string& base) {
  const std::string dsn = "http://key@" + base.substr(base.find("://") + 3) + "/42";
  rurere::RurereSDK::startWithConfigureOptions([&dsn](rurere::RurereOptions& options) {
    options.setDsn(dsn);
    options.environment = "guest-host";
    options.setTracesSampleRate(1.0);
    options.setProfilesSampleRate(1.0);
    options.setEnableMetricKit(true);
  });
}

// The HTTP library's kinds of work, each waited for; false when one hung.
bool httpWork(const std::string& base, const std::string& ws) {
  const auto session = pneumatic::Session::make();
  const auto data = pneumatic::serializingData(session->request(base + "/get")).response();
  const auto download =
      pneumatic::serializingData(session->download(base + "/bytes/2048")).response();
  // A body of unknown length, read by the stream pump (the server may refuse
  // it: only the reading matters here).
  const auto upload =
      pneumatic::serializingData(
          session->uploadStream(platform::InputStream::withData(std::vector<std::uint8_t>(9000, 7)),
                                base + "/post"))
          .response();
  if (!data.waitFor(kWait) || !download.waitFor(kWait) || !upload.waitFor(kWait)) return false;

  const auto reachability = pneumatic::NetworkReachabilityManager::make();
  if (reachability) reachability->startListening([](auto) {}, platform::dispatch::Queue::global());

  const auto urlSession =
      platform::URLSession::make(platform::URLSessionConfiguration::ephemeral());
  const auto socket = urlSession->webSocketTask(*platform::URL::parse(ws));
  socket->resume();
  auto echoed = std::make_shared<std::promise<void>>();
  auto echo = echoed->get_future();
  socket->send(platform::URLSessionWebSocketTask::Message::text("hello"),
               [](std::optional<platform::Error>) {});
  socket->receive([echoed](auto) { echoed->set_value(); });
  const bool answered = echo.wait_for(kWait) == std::future_status::ready;
  static std::shared_ptr<void> keep;  // the connections stay open for the look
  keep = std::make_shared<std::tuple<decltype(session), decltype(urlSession), decltype(socket),
                                     decltype(reachability)>>(session, urlSession, socket,
                                                              reachability);
  return answered;
}

void listInheritable(const std::set<int>& before) {
  for (const int fd : openDescriptors()) {
    if (before.count(fd) != 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    int domain = -1;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) domain = -1;
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) target[0] = '?';
    std::printf("inheritable %d %d %s\n", fd, domain, target);
  }
}

std::string field(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "?";
  auto begin = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(begin, status.find('\n', begin) - begin);
}

void listThreads(const std::set<pid_t>& host) {
  std::printf("parking %d\n", rurerecrashmc_suspension_signal());
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = std::atoi(entry->d_name);
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::optional<std::string> status;
    std::string name;
    // A thread just being made blocks every signal until the C library
    // gives it its mask, and has its creator's name until it names itself:
    // it is read again once it runs (for a bounded time, so a thread that
    // stays so is shown as it is).
    for (int tries = 0; tries < 400; ++tries) {
      status = platform::system::readWholeFile(task + "/status");
      name = platform::system::readWholeFile(task + "/comm").value_or("?\n");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (!status || host.count(tid) != 0) break;
      const auto blocked = std::strtoull(field(*status, "SigBlk").c_str(), nullptr, 16);
      const bool starting = (blocked >> (SIGSEGV - 1) & 1) != 0 || name == "guest-host";
      if (!starting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!status) continue;  // ended meanwhile
    std::printf("thread %d %s %s %s\n", tid, host.count(tid) != 0 ? "host" : "library",
                field(*status, "SigBlk").c_str(), name.c_str());
  }
  ::closedir(dir);
}

int takeSigterm() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, signal);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([set] {
    siginfo_t info{};
    int taken;
    do {
      taken = ::sigwaitinfo(&set, &info);
    } while (taken < 0);
    std::printf("host took %d\n", taken);
    std::fflush(stdout);
    _exit(0);
  });
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const std::string base = argv[2];
  const std::string ws = argv[3];
  ::pthread_setname_np(::pthread_self(), "guest-host");
  const std::set<int> before = openDescriptors();
  mark("begin");

  startSdk(base);
  rurere::RurereSDK::captureMessage("guest host at work");
  const auto transaction = rurere::RurereSDK::startTransactionWithName("guest-host", "work");
  if (!httpWork(base, ws)) {
    std::printf("the HTTP work did not finish\n");
    return 3;
  }
  rurere::RurereSDK::captureMessage("guest host done");
  if (mode == "threads") {
    listThreads({static_cast<pid_t>(::getpid())});
    std::fflush(stdout);
  }
  transaction->finish();
  rurere::RurereSDK::flush(10);
  mark("end");

  if (mode == "descriptors") listInheritable(before);
  if (mode == "sigterm") return takeSigterm();
  std::fflush(stdout);
  _exit(0);
}
