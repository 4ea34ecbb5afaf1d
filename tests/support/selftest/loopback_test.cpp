#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fixtures.h"

namespace pexamo::test {
namespace {

// The local addresses on which something listens on TCP `port`.
std::vector<std::string> listeningAddresses(std::uint16_t port) {
  // -H drops the heading, and -t, -l and -n leave listening TCP sockets with numeric ports, so
  // each line is one socket.
  const auto result = runCommand({"ss", "-Htln", "sport = :" + std::to_string(port)});
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  std::vector<std::string> addresses;
  std::istringstream lines(result.stdoutText);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, receiveQueue, sendQueue, local;
    fields >> state >> receiveQueue >> sendQueue >> local;
    addresses.push_back(local);
  }
  return addresses;
}

TEST(Loopback, EveryPeerListensOnLoopbackOnly) {
  const auto nginx = NginxServer::shared();
  const std::uint16_t ports[] = {HttpbinServer::shared()->port(),
                                 WebSocketServer::shared()->port(),
                                 WebSocketServer::sharedTls()->port(),
                                 nginx->httpPort(),
                                 nginx->httpsPort(),
                                 nginx->wrongHostHttpsPort(),
                                 nginx->clientCertificateHttpsPort()};
  for (const auto port : ports) {
    const auto addresses = listeningAddresses(port);
    // Without this an empty list would pass, as the loop below would check nothing.
    ASSERT_FALSE(addresses.empty()) << "nothing listens on " << port;
    for (const auto& address : addresses) {
      EXPECT_EQ(address, "127.0.0.1:" + std::to_string(port));
    }
  }
}

}  // namespace
}  // namespace pexamo::test
