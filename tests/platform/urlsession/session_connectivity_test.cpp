// Tasks that find no route to their host: they fail as not connected, or,
// when the session waits for connectivity, say so once and try again until
// the route comes or the resource timeout ends them. The routes are those of
// a network namespace of the test's own.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/foundation/file_descriptor.h"
#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fixtures.h"
#include "tests/support/loopback_socket.h"

namespace platform {
namespace {

using testing::RecordingDelegate;
using testing::request;
using Events = std::vector<std::string>;

// The scenario runs in a child: this binary again, started by `unshare` in a
// new network namespace (and a user namespace when not root, mapped to root
// so that it may bring its own loopback link up) before it starts any thread.
constexpr const char* kChildVariable = "PEXAMO_URLSESSION_CONNECTIVITY_CHILD";

// Brings a link up through rtnetlink; 0 or the kernel's errno.
int setLinkUp(const char* name) {
  const FileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return errno;
  struct {
    nlmsghdr header;
    ifinfomsg payload;
  } m{};
  m.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  m.header.nlmsg_type = RTM_NEWLINK;
  m.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  m.header.nlmsg_seq = 1;
  m.payload.ifi_family = AF_UNSPEC;
  m.payload.ifi_index = static_cast<int>(::if_nametoindex(name));
  m.payload.ifi_flags = IFF_UP;
  m.payload.ifi_change = IFF_UP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &m, m.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  char buffer[4096];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return EIO;
  const auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
  if (reply->nlmsg_type != NLMSG_ERROR) return EIO;
  return -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
}

// Answers one request on `listener` with 200 "ok"; gives up after a while.
void answerOnce(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return;
  const FileDescriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return;
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd c{connection.get(), POLLIN, 0};
    if (::poll(&c, 1, 20000) != 1) return;
    const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string_view reply =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  (void)::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
}

testing::TaskRecord run(URLSession& session, RecordingDelegate& delegate, URLRequest r) {
  auto task = session.dataTask(std::move(r));
  task->resume();
  EXPECT_TRUE(delegate.waitForCompletion(*task, std::chrono::seconds(30)));
  return delegate.record(*task);
}

std::shared_ptr<URLSession> makeSession(const std::shared_ptr<RecordingDelegate>& delegate,
                                        bool waits, double resourceTimeout) {
  auto configuration = URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  configuration.waitsForConnectivity = waits;
  configuration.timeoutIntervalForResource = resourceTimeout;
  // Nothing from the environment may route these requests elsewhere.
  configuration.connectionProxyDictionary = URLSessionProxyConfiguration{};
  return URLSession::make(configuration, delegate);
}

// Runs only as the child (see above); skipped in an ordinary run.
TEST(ConnectivityNamespaceChild, Scenario) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only inside its own network namespace";
  // lo is down: the address exists, but no route leads to it yet.
  pexamo::test::LoopbackSocket listener;
  sockaddr_in address = pexamo::test::loopbackAddress(0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  // Each case has a delegate of its own: a session's invalidation may arrive
  // after the next case's task has started.

  // Not waiting: the task fails at once as not connected.
  {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = makeSession(delegate, false, 60);
    const auto r = run(*session, *delegate, request(url));
    EXPECT_EQ(r.errorCode(), -1009) << (r.error ? r.error->description() : "");
    EXPECT_EQ(r.waitingForConnectivity, 0);
    session->invalidateAndCancel();
  }

  // Waiting: said once, then the route comes and the task goes through.
  {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = makeSession(delegate, true, 60);
    auto task = session->dataTask(request(url));
    task->resume();
    ASSERT_TRUE(delegate->waitFor(*task, [](const testing::TaskRecord& r) {
      return r.waitingForConnectivity > 0 || r.completionCount > 0;
    }));
    ASSERT_EQ(setLinkUp("lo"), 0);
    std::thread server(answerOnce, listener.get());
    const bool completed = delegate->waitForCompletion(*task, std::chrono::seconds(30));
    pexamo::test::joinWithin(server, std::chrono::seconds(30), "the one-shot server");
    ASSERT_TRUE(completed);
    const auto r = delegate->record(*task);
    EXPECT_FALSE(r.error) << r.error->description();
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.text(), "ok");
    EXPECT_EQ(r.waitingForConnectivity, 1);
    EXPECT_EQ(r.events, (Events{"waiting", "response", "data", "metrics", "complete"}));
    ASSERT_TRUE(r.metrics);
    EXPECT_EQ(r.metrics->transactionMetrics.size(), 1u);
    session->invalidateAndCancel();
  }

  // Waiting for a host that no route ever reaches: the resource timeout ends it.
  {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = makeSession(delegate, true, 1.5);
    const auto r = run(*session, *delegate, request("http://10.255.0.1:8080/"));
    EXPECT_EQ(r.errorCode(), -1001);
    EXPECT_EQ(r.waitingForConnectivity, 1);
    EXPECT_EQ(r.events.front(), "waiting");
    session->invalidateAndCancel();
  }
}

TEST(ConnectivityTest, WaitsForARouteInANetworkNamespaceOfItsOwn) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv = {"unshare", "--net"};
  if (::geteuid() != 0) {
    argv.push_back("--user");
    argv.push_back("--map-root-user");
  }
  argv.push_back(self.string());
  argv.push_back("--gtest_filter=ConnectivityNamespaceChild.Scenario");
  const auto result = pexamo::test::runCommand(
      argv, {}, {.environment = {{kChildVariable, "1"}}, .timeout = std::chrono::seconds(90)});
  EXPECT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  EXPECT_NE(result.stdoutText.find("[  PASSED  ] 1 test"), std::string::npos) << result.stdoutText;
}

}  // namespace
}  // namespace platform
