#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "tests/support/bounded_wait.h"
#include "tests/support/fixtures.h"

namespace pexamo::test {
namespace {

using namespace std::chrono_literals;

// A test binary that crashes or is killed by CTest's timeout runs no
// destructors; its peers must still go away and free their ports.
TEST(PeerLifetime, PeersEndWhenTheTestProcessIsKilled) {
  const TempDir scratch;  // the killed process cannot remove its folders; we do
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    try {
      const HttpbinServer httpbin;
      const WebSocketServer websocket;
      const NginxServer nginx({.largeFileSize = 1024});
      const std::array<std::uint16_t, 3> ports{httpbin.port(), websocket.port(), nginx.httpPort()};
      [[maybe_unused]] const auto written = ::write(pipe[1], ports.data(), sizeof ports);
      ::raise(SIGKILL);  // with the servers still in scope
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(pipe[1]);
  std::array<std::uint16_t, 3> ports{};
  const auto got = ::read(pipe[0], ports.data(), sizeof ports);
  ::close(pipe[0]);
  const auto end = waitForChild(child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof ports)) << "the peers did not start in the child";
  EXPECT_EQ(end.status.signal, SIGKILL) << end.describe();
  for (const auto port : ports) {
    EXPECT_TRUE(waitUntil([&] { return !acceptsConnections(port); }, 30s))
        << "port " << port << " still answers";
  }
}

TEST(PeerLifetime, NginxThatRejectsItsConfigReportsItsLog) {
  try {
    const NginxServer nginx(
        {.extraServerDirectives = "no_such_directive on;", .largeFileSize = 16});
    FAIL() << "nginx started with a broken config";
  } catch (const PeerStartError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("nginx did not start: it exited with code 1"), std::string::npos)
        << message;
    EXPECT_NE(message.find("unknown directive \"no_such_directive\""), std::string::npos)
        << message;
  }
}

}  // namespace
}  // namespace pexamo::test
